#!/bin/sh
# The named ending signals are listed three times, each for a reason of its
# own: the program's (src/kernel32_posix/ending_signals.cpp), the start-up
# benchmark's C baseline, which must do the program's work (bench/baseline.c),
# and the tests' cases, which name each signal and so check the program's
# list from outside (tests/support/ending_signal_cases.hpp). The real-time
# signals all three take as a range. The names in the three must be the same.
#   check_ending_signals.sh PROGRAM_SOURCE BASELINE_SOURCE TEST_CASES
set -u
# names FILE FIRST_LINE: the signal names from the line matching FIRST_LINE
# to the end of its initializer, each once.
names() {
  sed -n "/$2/,/};/p" "$1" | grep -o 'SIG[A-Z0-9]*' | sort -u
}
program=$(names "$1" ' named_signals\[\] = {')
baseline=$(names "$2" ' named_ending\[\] = {')
cases=$(names "$3" ' signals = {')
status=0
for list in program baseline cases; do
  eval "found=\$$list"
  if [ -z "$found" ]; then
    echo "no list of ending signals found for the $list"
    status=1
  fi
done
[ "$status" -eq 0 ] || exit 1
# differ NAME LIST: says how LIST differs from the program's, if it does.
differ() {
  [ "$program" = "$2" ] && return 0
  echo "the ending signals of the $1 differ from the program's (- program, + $1):"
  printf '%s\n' "$program" >"${TMPDIR:-/tmp}/ending-program.$$"
  printf '%s\n' "$2" | diff "${TMPDIR:-/tmp}/ending-program.$$" - | grep '^[<>]' |
    sed 's/^</-/; s/^>/+/'
  rm -f "${TMPDIR:-/tmp}/ending-program.$$"
  return 1
}
differ baseline "$baseline" || status=1
differ "test cases" "$cases" || status=1
[ "$status" -eq 0 ] || exit 1
echo "the baseline and the test cases end on the program's signals: $(echo $program)"
