// While ports are held, the catchable signals whose default action ends the
// process give up exclusive use of every held port first, then end the
// process by the same signal, as its default action would have: on Windows
// the end of a process, however it comes, releases its handles.
//
// Only signals left at their default action are taken over: one the process
// ignores (SIGHUP under nohup) stays ignored, and one it handles itself stays
// its own.
#pragma once

namespace kernel32_posix {

// Installs the releasing action; a second call does nothing.
void catch_ending_signals();

// Puts back the actions found by catch_ending_signals(), where the releasing
// action is still in place.
void restore_ending_signals();

} // namespace kernel32_posix
