#!/usr/bin/env bash
# The demo: probe's test build against the simulated device, in a folder of
# its own, showing what probe prints and its exit status.
#   demo.sh SIMULATOR PROBE
set -euo pipefail
simulator=$1
probe=$2

folder=$(mktemp -d)
cleanup() {
  if [[ -n ${device:-} ]]; then
    kill -TERM "$device" 2>/dev/null || true
    wait "$device" 2>/dev/null || true
  fi
  rm -rf "$folder"
}
trap cleanup EXIT

exec 3< <(exec "$simulator" --folder "$folder" --reply-text 'HELLO!' --pieces 2,4 --pause 100 \
  --keep-running --verbose)
device=$!
read -r ready <&3
echo "device: on ${ready#ready }, answering each '?' with HELLO! (48 45 4c 4c 4f 21) in two pieces"
echo
echo "\$ probe"
status=0
(cd "$folder" && "$probe") || status=$?
echo "exit status ${status}"
echo
exit "$status"
