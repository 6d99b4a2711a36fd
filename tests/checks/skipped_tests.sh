#!/bin/sh
# Prints each test the last run skipped, under the reason it gave, read from
# the JUnit file CTest wrote: CTest's own summary only says "Skipped".
# GoogleTest's reason is what follows its "FILE:LINE: Skipped" line; any
# other test's is its whole output. With --ci, CI's verdict too: a skip
# whose reason matches none of the ACCEPTED files (extended regular
# expressions, one a line, # for comments; none given, none accepted) is a
# test that could have run, each such is named again under "could have run
# here", and the script exits 1, as it does where there are no results.
#   skipped_tests.sh JUNIT_FILE
#   skipped_tests.sh --ci JUNIT_FILE [ACCEPTED...]
set -eu
checking=0
if [ "$1" = --ci ]; then
  checking=1
  shift
fi
results=$1
shift
if [ ! -f "$results" ]; then
  echo "no test results in $results: run the tests first"
  exit "$checking"
fi
accepted=
for list in "$@"; do
  accepted=$accepted$(grep -v -e '^#' -e '^$' "$list" || :)'
'
done
ACCEPTED=$accepted awk -v checking=$checking '
function unescape(text) {
  gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
  gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
  return text
}
function accepted(reason,   i) {
  for (i = 1; i <= patterns; i++) if (reason ~ pattern[i]) return 1
  return 0
}
function finish_test(   reason) {
  reason = gtest_reason != "" ? gtest_reason : output
  if (reason == "") reason = "(no reason given)"
  if (!(reason in tests)) reasons[++count] = reason
  tests[reason] = tests[reason] "    " name "\n"
  skipped++
}
BEGIN { patterns = split(ENVIRON["ACCEPTED"], pattern, "\n") - 1 }
/<testcase / {
  in_test = index($0, "status=\"notrun\"") > 0
  name = $0; sub(/.*<testcase name="/, "", name); sub(/".*/, "", name)
  sub(/  # GetParam\(\) = .*/, "", name); name = unescape(name)
  output = ""; gtest_reason = ""; in_output = 0; after_skipped = 0
}
in_test && /<system-out>/ { in_output = 1; sub(/.*<system-out>/, "") }
in_test && in_output {
  line = $0
  ends = sub(/<\/system-out>.*/, "", line)
  line = unescape(line)
  if (after_skipped && (line == "" || line ~ /^\[  SKIPPED \]/)) after_skipped = 0
  else if (after_skipped) gtest_reason = gtest_reason (gtest_reason == "" ? "" : " ") line
  else if (line ~ /: Skipped$/) after_skipped = 1
  else if (line != "") output = output (output == "" ? "" : " ") line
  if (ends) in_output = 0
}
in_test && /<\/testcase>/ { finish_test(); in_test = 0 }
END {
  if (skipped == 0) { print "Every test ran."; exit }
  printf "Skipped, %d test%s, and why:\n", skipped, skipped == 1 ? "" : "s"
  for (i = 1; i <= count; i++) printf "  %s\n%s", reasons[i], tests[reasons[i]]
  if (!checking) exit
  for (i = 1; i <= count; i++) if (!accepted(reasons[i])) refused = refused "  " reasons[i] "\n" tests[reasons[i]]
  if (refused == "") exit
  printf "Skipped for no reason accepted here, so could have run here:\n%s", refused
  exit 1
}
' "$results"
