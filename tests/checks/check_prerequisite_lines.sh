#!/bin/sh
# Checks that the package prerequisites agree where they are written: the
# line at the top of doc/packages.md (which tools/check-package-prerequisites.sh
# runs on a fresh Debian 12 root), the development guide's row for the
# packages, and .ci/run's list for the host (.ci/run --packages host), which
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
missing=$(printf '%s\n' "$line" | while read -r package; do
  printf '%s\n' "$ci" | grep -qx "$package" || printf ' %s' "$package"
done)
if [ -n "$missing" ]; then
  echo ".ci/run does not install, of doc/packages.md's line:$missing"
  status=1
fi
[ $status -eq 0 ] && echo "the prerequisites line names $(printf '%s\n' "$line" | wc -l) packages, the same in the development guide, all in .ci/run's list"
exit $status
