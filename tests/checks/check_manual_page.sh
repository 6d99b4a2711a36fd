#!/bin/sh
# Checks the manual page as readers get it: it carries the project's
# version, renders without a single warning, and its rendered text (groff's
# and, where installed, mandoc's, at several widths) is right: every FILES
# entry shows the tags and the body the markup means, and no line break
# splits a command, file or device name at a hyphen, which breaks copy and
# paste. The expected entries and names come from the page's source, read
# as its author meant it (a tag line ending in \c goes on on the next line).
#   check_manual_page.sh PAGE VERSION
set -u
page=$1
version=$2
status=0
if ! grep -q "^\.TH PROBE 1 [^ ]* \"probe $version\"" "$page"; then
  echo "$page: the title line does not name probe $version"
  status=1
fi
if ! command -v groff >/dev/null; then
  echo "groff not found (apt-get install groff-base)"
  exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1) || status=1
if [ -n "$warnings" ]; then
  printf 'groff:\n%s\n' "$warnings"
  status=1
fi
tools=groff
if command -v mandoc >/dev/null; then
  tools="groff mandoc"
  warnings=$(mandoc -Tlint -Wall "$page" 2>&1) || status=1
  if [ -n "$warnings" ]; then
    printf 'mandoc:\n%s\n' "$warnings"
    status=1
  fi
else
  echo "mandoc not found: groff alone checked the page"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
backspace=$(printf '\b')

# The page's text in awk: a line of roff with its markup gone, font macro
# arguments joined as they alternate (.BR a b sets ab), quotes dropped.
plain='
function plain(line,   macro, n, i, out, args) {
  if (line ~ /^\.(B|I|BR|BI|IB|IR|RB|RI|SM|SB)( |$)/) {
    macro = line; sub(/ .*/, "", macro)
    sub(/^\.[A-Z]+ */, "", line)
    n = split(line, args, / +/)
    out = ""
    for (i = 1; i <= n; i++) out = out (length(macro) > 2 || i == 1 ? "" : " ") args[i]
    line = out
  } else if (line ~ /^\./) {
    return ""
  }
  gsub(/\\f(\[[^]]*\]|\(..|.)/, "", line)
  gsub(/\\-/, "-", line); gsub(/\\e/, "\\", line); gsub(/\\\(aq/, "'\''", line)
  gsub(/\\[&%]/, "", line); gsub(/"/, "", line)
  return line
}'

# What FILES must show, from the source: each entry's tags in order
# ("T tag") and its body's first two words ("B words").
awk "$plain"'
/^\.SH / { files = ($0 ~ /^\.SH "?FILES"?$/); next }
!files { next }
/^\.T[PQ]$/ { tag = 1; next }
tag {
  text = text plain($0)
  if (text ~ /\\c$/) { sub(/\\c$/, "", text); next }
  print "T " text; text = ""; tag = 0; body = 1; next
}
body {
  words = plain($0)
  if (words == "") next
  split(words, w, / +/); print "B " w[1] " " w[2]; body = 0
}' "$page" >"$scratch/files.plan"
if [ ! -s "$scratch/files.plan" ]; then
  echo "$page: no FILES entries found in the source"
  status=1
fi

# The names the page sets in bold or italic, and its words that are paths
# or carry a digit, a dot or an underscore (ttyACM0, 99-com4.rules), with
# the parts of each path: none of them may be split at a line's end.
awk "$plain"'
function emit(text,   n, i, j, m, words, parts, word) {
  n = split(text, words, /[ ()",;:]+/)
  for (i = 1; i <= n; i++) {
    word = words[i]; sub(/[.]+$/, "", word)
    if (length(word) < 3) continue
    print word
    m = split(word, parts, "/")
    for (j = 1; j <= m; j++) if (length(parts[j]) >= 3) print parts[j]
  }
}
/^\.(B|I|BR|BI|IB|IR|RB|RI)( |$)/ { emit(plain($0)); next }
/^\./ { next }
{
  line = $0
  while (match(line, /\\f[BI]/)) {
    line = substr(line, RSTART + 3)
    span = line; sub(/\\f.*/, "", span)
    emit(plain(span))
  }
  n = split(plain($0), words, / +/)
  for (i = 1; i <= n; i++) if (words[i] ~ /[[:alnum:]][\/_.0-9]/) emit(words[i])
}' "$page" | sort -u >"$scratch/names"

# render TOOL WIDTH: the page as TOOL sets it for a terminal WIDTH columns
# wide, as plain text.
render() {
  case $1 in
  groff) groff -man -Tutf8 -rLL="$2"n -P-cbou "$page" 2>/dev/null ;;
  mandoc) mandoc -Tutf8 -Owidth="$2" "$page" | sed "s/.$backspace//g" ;;
  esac
}

for tool in $tools; do
  for width in 66 78 94; do
    render "$tool" "$width" >"$scratch/text"
    # FILES as rendered: a tag at the section's indent (with its body
    # beside it when the tag is narrower than the body's indent), the body
    # indented further.
    awk '
    /^FILES$/ { files = 1; next }
    /^[^ ]/ { files = 0 }
    !files || /^ *$/ { next }
    {
      indent = match($0, /[^ ]/) - 1
      text = substr($0, indent + 1)
      if (indent <= 7) {
        tag = text; sub(/  .*/, "", tag); print "T " tag
        rest = substr(text, length(tag) + 1); sub(/^ +/, "", rest)
        if (rest == "") { body = 1; next }
        text = rest
      }
      if (body) { split(text, w, / +/); print "B " w[1] " " w[2]; body = 0 }
    }' "$scratch/text" >"$scratch/files.rendered"
    if ! cmp -s "$scratch/files.plan" "$scratch/files.rendered"; then
      echo "$tool at $width columns: FILES renders other tags or bodies than its source means"
      echo "(< the source's entries, > the rendered ones)"
      diff "$scratch/files.plan" "$scratch/files.rendered"
      status=1
    fi
    # A line ending in a hyphen after a letter or digit, joined to the next
    # line's first word, with the hyphen and without: a split name is one
    # of the page's names either way.
    split=$(awk -v names="$scratch/names" '
    BEGIN { while ((getline name < names) > 0) known[name] = 1 }
    {
      if (held != "") {
        first = $1; sub(/[.,;:)]+$/, "", first)
        stem = held; sub(/(-|\342\200\220|\342\210\222|\302\255)$/, "", stem)
        if ((stem first) in known || (stem "-" first) in known)
          print "  " prev " / " $0
        held = ""
      }
      if ($0 ~ /[[:alnum:]](-|\342\200\220|\342\210\222|\302\255)$/) {
        held = $NF; sub(/^[(]+/, "", held); prev = $0
      }
    }' "$scratch/text")
    if [ -n "$split" ]; then
      echo "$tool at $width columns: names split at a line's end:"
      printf '%s\n' "$split"
      status=1
    fi
  done
done
exit $status
