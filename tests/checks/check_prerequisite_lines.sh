#!/bin/sh
# Checks that the prerequisites agree where they are written: the line at
# the top of doc/packages.md (which tools/check-package-prerequisites.sh
# runs on a fresh Debian root) and the development guide's row for the
# packages; the README's quick start line, which is the guide's row for
# the build, the tests and the demo, and git; and .ci/run's list for the
# host (.ci/run --packages host), which
# must hold each of them.
#   check_prerequisite_lines.sh SOURCE_DIR
set -u
cd "$1" || exit 1
sorted() { tr ' ' '\n' | sed '/^$/d' | sort -u; }
line=$(sed -n 's/^apt-get update && apt-get install -y //p' doc/packages.md | head -1 | sorted)
row=$(sed -n 's/^| the packages .*| `apt-get install \([^`]*\)` |$/\1/p' doc/development.md | sorted)
ci=$(bash .ci/run --packages host | sorted)
status=0
if [ -z "$line" ]; then
  echo "doc/packages.md: no line 'apt-get update && apt-get install -y ...'"
  exit 1
fi
if [ "$line" != "$row" ]; then
  scratch=$(mktemp -d)
  printf '%s\n' "$line" >"$scratch/line"
  printf '%s\n' "$row" >"$scratch/row"
  echo "doc/packages.md's line and doc/development.md's row for the packages differ:"
  echo "  only in the line:$(comm -23 "$scratch/line" "$scratch/row" | tr '\n' ' ' | sed 's/^/ /')"
  echo "  only in the row:$(comm -13 "$scratch/line" "$scratch/row" | tr '\n' ' ' | sed 's/^/ /')"
  rm -rf "$scratch"
  status=1
fi
# The quick start's line installs git besides what the tests need.
quick=$(sed -n 's/^sudo apt-get update && sudo apt-get install -y //p' README.md | head -1 | sorted)
tests_row=$(sed -n 's/^| build, test and the demo | `apt-get install \([^`]*\)` |$/\1/p' doc/development.md | sorted)
if [ -z "$quick" ] || [ -z "$tests_row" ]; then
  echo "README.md: no quick start line 'sudo apt-get update && sudo apt-get install -y ...', or doc/development.md: no row 'build, test and the demo'"
  exit 1
fi
if [ "$quick" != "$(printf '%s\ngit\n' "$tests_row" | sort -u)" ]; then
  echo "README.md's quick start line is not doc/development.md's row for the build, the tests and the demo, and git:"
  echo "  the quick start:$(printf '%s\n' "$quick" | tr '\n' ' ' | sed 's/^/ /')"
  echo "  the row:$(printf '%s\n' "$tests_row" | tr '\n' ' ' | sed 's/^/ /')"
  status=1
fi
missing=$(printf '%s\n%s\n' "$line" "$tests_row" | while read -r package; do
  printf '%s\n' "$ci" | grep -qx "$package" || printf ' %s' "$package"
done)
if [ -n "$missing" ]; then
  echo ".ci/run does not install, of doc/packages.md's line and the quick start's (but git, which a clone has):$missing"
  status=1
fi
[ $status -eq 0 ] && echo "the packages' prerequisites line names $(printf '%s\n' "$line" | wc -l) packages and the quick start $(printf '%s\n' "$quick" | wc -l), each the same in the development guide, all in .ci/run's list"
exit $status
