#!/usr/bin/env bash
# The demo: the shipped probe against the simulated device, showing what
# probe prints and its exit status. The shipped probe opens /dev/ttyS3, so
# the device is given that name in a private mount namespace (tools/with-ttyS3,
# which needs root); where that cannot be done, the test build, which finds
# the port in its working directory, runs instead, and the demo says so.
#   demo.sh SIMULATOR PROBE PROBE_CWD
set -euo pipefail
simulator=$(readlink -f "$1")
probe=$(readlink -f "$2")
probe_cwd=$(readlink -f "$3")
with_ttyS3=$(dirname "$(readlink -f "$0")")/with-ttyS3

folder=$(mktemp -d)
cleanup() {
  if [[ -n ${device:-} ]]; then
    kill -TERM "$device" 2>/dev/null || true
    wait "$device" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap cleanup EXIT

# Bounded, so that it ends even if this script is killed before its clean-up.
exec 3< <(exec "$simulator" --folder "$folder" --pieces 2,4 --pause 100 --verbose --give-up-after 60)
device=$!
read -r ready <&3
port=${ready#ready }
echo "device: on ${port}, answering each '?' with its default reply HELLO! (48 45 4c 4c 4f 21)"
echo "        in two pieces, its own line at 9600 8N1"
if "$with_ttyS3" /dev/null true 2>/dev/null; then
  echo "probe:  $probe, the shipped program, meeting the device as /dev/ttyS3"
  run=("$with_ttyS3" "$port" "$probe")
  shown=probe
else
  echo "probe:  $probe_cwd, the test build (no private /dev/ttyS3 here: that needs root"
  echo "        and unshare(1)), which opens ttyS3 in its working directory"
  run=("$probe_cwd")
  shown='probe-cwd'
fi
echo
echo "\$ ${shown}"
status=0
(cd "$folder" && "${run[@]}") || status=$?
echo "exit status ${status}"
echo
exit "$status"
