// The catchable signals whose default action ends the process (faults
// aside; SIGABRT among them), made to run a release first and then end the
// process by the same signal, as the default action would have, core dump
// included. The comm ports use it to give up exclusive use and their lock
// files: on Windows the end of a process, however it comes, releases its
// handles.
//
// Only signals left at their default action are taken over: one the process
// ignores (SIGHUP under nohup) stays ignored, and one it handles itself stays
// its own.
#pragma once

namespace kernel32_posix {

// Makes the ending signals call `release` first, which must be
// async-signal-safe; a second call before restore_ending_signals() does
// nothing.
void catch_ending_signals(void (*release)());

// Puts back the actions found by catch_ending_signals(), where the releasing
// action is still in place.
void restore_ending_signals();

} // namespace kernel32_posix
