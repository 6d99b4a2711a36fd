#!/usr/bin/env bash
# Checks that every relative link in the given Markdown pages resolves: to a
# file or folder inside ROOT and, where the link names a heading (#...), to a
# heading of the page it points to, by the anchor GitHub gives it. Links to
# other sites (https:, mailto:, ...) are not followed. Prints each dead link
# and exits 1 if there is one.
#   check-links.sh ROOT PAGE...
set -euo pipefail
root=$(readlink -f "$1")
shift

# The text of PAGE a reader sees as text: without fenced code blocks and
# code spans, which show links rather than make them.
prose() {
  sed '/^```/,/^```/d' "$1" | sed 's/`[^`]*`//g'
}

# The anchors of PAGE's headings: lower case, punctuation dropped, spaces
# made hyphens.
anchors() {
  sed '/^```/,/^```/d' "$1" | sed -n 's/^#\{1,6\}  *//p' | tr '[:upper:]' '[:lower:]' |
    sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

dead=0
links=0
for page in "$@"; do
  if [[ ! -f $page ]]; then
    echo "$page: no such page"
    dead=$((dead + 1))
    continue
  fi
  folder=$(dirname "$page")
  while IFS= read -r target; do
    [[ -n $target ]] || continue
    links=$((links + 1))
    case $target in
    [a-z]*:*) continue ;; # another site
    esac
    path=${target%%#*}
    anchor=
    [[ $target == *"#"* ]] && anchor=${target#*#}
    file=$page
    if [[ -n $path ]]; then
      file=$folder/$path
      resolved=$(readlink -f "$file" || true)
      if [[ ! -e $file || ($resolved != "$root" && $resolved != "$root"/*) ]]; then
        echo "$page: dead link ($target): no ${file#./} inside $root"
        dead=$((dead + 1))
        continue
      fi
    fi
    if [[ -n $anchor ]] && ! anchors "$file" | grep -qxF -- "$anchor"; then
      echo "$page: dead link ($target): no heading #$anchor in ${file#"$root"/}"
      dead=$((dead + 1))
    fi
  done < <(prose "$page" | grep -o '\]([^)]*)' | sed 's/^](//; s/)$//; s/ .*//')
done

if ((dead)); then
  echo "links: $dead of $links dead in $# page(s)"
  exit 1
fi
echo "links: all $links resolve in $# page(s)"
