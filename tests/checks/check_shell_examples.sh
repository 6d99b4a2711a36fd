#!/bin/sh
# Runs the shell examples that run probe, in the README and in the manual
# page's EXAMPLES, as a user pastes them: under dash (Debian's /bin/sh, which
# cron and #!/bin/sh scripts use) and under bash, each time against a fresh
# simulated device that is /dev/COM4 in a private mount namespace. Each run
# must end with status 0 and print the device's hex line, and both shells
# must print the same: a construct only bash has shows as a difference.
# Needs what tools/with-ttyS3 needs; exits 77, saying what is missing, without.
#   check_shell_examples.sh WITH_TTYS3 SIMULATOR PROBE README PAGE
set -u
with_ttys3=$1
simulator=$2
probe=$3
readme=$4
page=$5
if ! gap=$("$with_ttys3" --check); then
  echo "running an example against /dev/COM4 (tools/with-ttyS3): $gap"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$probe" "$scratch/bin/probe"

# The examples, one file each: the README's fenced blocks and the page's
# .EX blocks under EXAMPLES (roff escapes undone), where a line runs probe.
awk -v out="$scratch/readme" '
  /^```/ { if (inside) close(file); else file = sprintf("%s-%d", out, ++n); inside = !inside; next }
  inside { print > file }' "$readme"
sed -n '/^\.SH EXAMPLES/,/^\.SH [^E]/p' "$page" | awk -v out="$scratch/page" '
  /^\.EX/ { file = sprintf("%s-%d", out, ++n); inside = 1; next }
  /^\.EE/ { close(file); inside = 0; next }
  inside { gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\e/, "\\"); print > file }'
examples=$(grep -lE '(^|[;&|(] *)probe([ ;)]|$)' "$scratch"/readme-* "$scratch"/page-* 2>/dev/null)
if [ -z "$examples" ]; then
  echo "no example that runs probe in $readme or $page"
  exit 1
fi

# run SHELL EXAMPLE: its output against a device answering HELLO!, and the
# example's status last.
run() {
  folder=$(mktemp -d "$scratch/device.XXXXXX")
  "$simulator" --folder "$folder" --give-up-after 60 >"$folder/ready" &
  device=$!
  tries=0
  until [ -s "$folder/ready" ] || [ $tries -ge 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  PATH="$scratch/bin:$PATH" "$with_ttys3" --com4 "$folder/ttyS3" /dev/null "$1" "$2" 2>&1
  echo "status $?"
  kill -TERM "$device" 2>/dev/null
  wait "$device" 2>/dev/null
}

status=0
for example in $examples; do
  name=$(basename "$example")
  dash_output=$(run dash "$example")
  bash_output=$(run bash "$example")
  if [ "$dash_output" != "$bash_output" ]; then
    printf '%s: dash and bash differ:\n--- dash\n%s\n--- bash\n%s\n--- the example\n' \
      "$name" "$dash_output" "$bash_output"
    cat "$example"
    status=1
  elif ! printf '%s\n' "$dash_output" | grep -qx 'status 0' ||
    ! printf '%s\n' "$dash_output" | grep -qxF '48 45 4c 4c 4f 21 '; then
    printf '%s: under dash, no hex line or status 0:\n%s\n--- the example\n' "$name" "$dash_output"
    cat "$example"
    status=1
  else
    echo "$name: the same under dash and bash, the reply and status 0: $(head -1 "$example")"
  fi
done
exit $status
