#!/bin/sh
# Runs every shell example a user copies from the README and the manual
# page, as written, under the shell that will run it, and compares what each
# prints with what the page shows it print:
#  - the README's sessions (blocks of "$ " lines, each followed by what it
#    prints), under dash and under bash, for a user's shell may be either:
#    the one that starts serial-device-sim is the first terminal, left
#    running while the next session runs in a second one; each runs from a
#    clone at ~/probe, with a /tmp of its own;
#  - the README's demo excerpt (the block starting "$ probe-cwd"), which
#    must stand in what the demo prints to an ordinary user;
#  - the manual page's examples (EXAMPLES, UNATTENDED USE) against a fresh
#    simulated device that is /dev/COM4, with probe and probe-log installed
#    in /usr/bin as the packages put them: a session of "$ " lines must
#    print what it shows (a time stamp matches any time), a block of plain
#    commands must end with status 0 and the device's hex line, under dash
#    and under bash; the crontab line runs under /bin/sh with cron's
#    environment, must print nothing (cron mails what a job prints), and
#    must leave in its log the one line the page shows probe-log print.
# Needs what tools/with-ttyS3 needs; exits 77, saying what is missing, without.
#   check_shell_examples.sh WITH_TTYS3 SIMULATOR PROBE README PAGE PROBE_LOG
# (PROBE_LOG: probe-log as the build configured it for /usr)
set -u
with_ttys3=$1
simulator=$(readlink -f "$2")
probe=$(readlink -f "$3")
readme=$4
page=$5
tools=$(dirname "$(readlink -f "$with_ttys3")")
probe_cwd=$(dirname "$probe")/probe-cwd
probe_log=$6
if ! gap=$("$with_ttys3" --check); then
  echo "running an example against /dev/COM4 (tools/with-ttyS3): $gap"
  exit 77
fi
# Not under /tmp: the README's sessions get a /tmp of their own.
scratch=$(mktemp -d "${PWD:-.}/shell-examples.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0

# What a page shows and what a run printed are compared without trailing
# blanks (the hex line ends in one, which a page need not show) and with
# every UTC time stamp as TIME.
normal() {
  sed 's/[[:space:]]*$//; s/[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]Z/TIME/g' "$@"
}
fail() {
  printf '%s\n' "$@"
  status=1
}
# same_as_shown WHERE BLOCK SHELL: BLOCK.seen against BLOCK.shown, said.
same_as_shown() {
  if cmp -s "$2.shown" "$2.seen"; then
    echo "$1, $(head -1 "$2"): as shown, under $3"
  else
    fail "$1, a session under $3 prints other than it shows:" \
      "--- shown" "$(cat "$2.shown")" "--- printed" "$(cat "$2.seen")"
  fi
}

# The blocks: the README's fenced ones, the page's .EX ones under EXAMPLES
# and UNATTENDED USE (roff escapes undone).
awk -v out="$scratch/readme" '
  /^```/ { if (inside) close(file); else file = sprintf("%s-%02d", out, ++n); inside = !inside; next }
  inside { print > file }' "$readme"
sed -n '/^\.SH EXAMPLES/,/^\.SH REPORTING/p' "$page" | awk -v out="$scratch/page" '
  /^\.EX/ { file = sprintf("%s-%02d", out, ++n); inside = 1; next }
  /^\.EE/ { close(file); inside = 0; next }
  inside { gsub(/\\-/, "-"); gsub(/\\\(aq/, "\047"); gsub(/\\e/, "\\"); print > file }'

# script BLOCK: a script that runs the block's "$ " commands in order, each
# after a marker line that transcript turns back into its "$ " line.
script() {
  awk '/^\$ / { n++; printf "echo \"@@ %d\"\n%s\n", n, substr($0, 3) }' "$1"
}
# transcript BLOCK OUTPUT: the output with each marker as the block's line.
transcript() {
  awk 'NR == FNR { if (/^\$ /) cmd[++n] = $0; next }
       /^@@ [0-9]+$/ { print cmd[$2]; next } { print }' "$1" "$2"
}
is_session() { grep -q '^\$ ' "$1"; }

# The README's sessions, in a clone at ~/probe whose build is this one.
home=$scratch/home
mkdir -p "$home/probe/build/default/src" "$home/probe/build/default/tools/device_sim"
ln -s "$probe_cwd" "$home/probe/build/default/src/probe-cwd"
ln -s "$probe" "$home/probe/build/default/src/probe"
ln -s "$simulator" "$home/probe/build/default/tools/device_sim/serial-device-sim"
# readme_sessions SHELL: runs every session under SHELL in one private /tmp.
readme_sessions() {
  shell=$1
  cat >"$scratch/sessions.sh" <<'EOF'
mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 125
first=
for block in "$@"; do
  if grep -q '^\$ .*serial-device-sim' "$block"; then
    # The first terminal: its device runs while the next session runs.
    # setsid makes its shell the leader of a group of its own, which ends
    # with it, at the latest after 60 s.
    (cd "$HOME/probe" && exec setsid "$SHELL_UNDER_TEST" "$block.sh" >"$block.out" 2>&1) &
    first=$!
    (
      trap 'kill "$sleeper"; exit' TERM
      sleep 60 &
      sleeper=$!
      wait "$sleeper" && kill -s KILL -- "-$first"
    ) >/dev/null 2>&1 &
    backstop=$!
    shown_last=$(tail -n 1 "$block")
    tries=0
    until grep -qxF -- "$shown_last" "$block.out" 2>/dev/null || [ $tries -ge 100 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
  else
    (cd "$HOME/probe" && "$SHELL_UNDER_TEST" "$block.sh" >"$block.out" 2>&1)
    if [ -n "$first" ]; then
      kill -s TERM -- "-$first"
      wait "$first" 2>/dev/null
      kill "$backstop" 2>/dev/null
      first=
    fi
  fi
done
EOF
  blocks=
  for block in "$scratch"/readme-[0-9][0-9]; do
    is_session "$block" || continue
    head -1 "$block" | grep -qx '\$ probe-cwd' && continue # the demo's excerpt
    script "$block" >"$block.sh"
    blocks="$blocks $block"
  done
  # shellcheck disable=SC2086 # the blocks' paths have no blanks
  HOME=$home SHELL_UNDER_TEST=$shell timeout 60 unshare --mount --propagation private \
    sh "$scratch/sessions.sh" $blocks
  for block in $blocks; do
    transcript "$block" "$block.out" | normal >"$block.seen"
    normal "$block" >"$block.shown"
    if grep -q '^\$ .*serial-device-sim' "$block"; then
      # The first terminal goes on printing after what the page shows.
      head -n "$(wc -l <"$block.shown")" "$block.seen" >"$block.head"
      mv "$block.head" "$block.seen"
    fi
    same_as_shown README "$block" "$shell"
  done
}
# Each kind of example must be found, so that a page whose examples moved
# out of the parser's sight fails rather than passes with nothing run.
expect_example() {
  grep -qE -- "$2" "$scratch"/"$1"-[0-9][0-9] 2>/dev/null || fail "no example found: $3"
}
expect_example readme '^[$] .*serial-device-sim' "the README's simulator session"
expect_example readme '^[$] .*probe-cwd;' "the README's probe-cwd session"
expect_example readme '^[$] probe-cwd$' "the README's demo excerpt"
expect_example page '^[$] probe-log$' "the manual page's probe-log session"
expect_example page '^([^ ]+ +){5}[^ ]*probe' "the manual page's crontab line"
expect_example page '(^|[;&|(] *)probe([ ;)]|$)' "the manual page's example that runs probe"

readme_sessions dash
readme_sessions bash

# The demo's excerpt, against the demo as an ordinary user runs it.
for block in "$scratch"/readme-[0-9][0-9]; do
  head -1 "$block" | grep -qx '\$ probe-cwd' || continue
  # A copy nobody can reach, as a user's own clone is to that user (the
  # build tree may be in a folder of mode 0700).
  reachable=$(mktemp -d)
  chmod 0755 "$reachable"
  cp "$tools/demo.sh" "$tools/with-ttyS3" "$simulator" "$probe" "$probe_cwd" "$reachable/"
  (cd "$reachable" && timeout 60 setpriv --reuid=nobody --regid=nogroup --clear-groups \
    bash ./demo.sh ./serial-device-sim ./probe ./probe-cwd >"$block.out" 2>&1)
  rm -rf "$reachable"
  normal "$block" >"$block.shown"
  normal "$block.out" >"$block.seen"
  # The excerpt's lines must stand together, in order, in the demo's output.
  if awk 'NR == FNR { want[++n] = $0; next }
          { if ($0 == want[k + 1]) k++; else k = ($0 == want[1]); if (k == n) found = 1 }
          END { exit !found }' "$block.shown" "$block.seen"; then
    echo "README, the demo's excerpt: as the demo prints it"
  else
    fail "README, the demo's excerpt is not what the demo prints:" \
      "--- shown" "$(cat "$block.shown")" "--- the demo printed" "$(cat "$block.seen")"
  fi
done

# The page's examples, with probe and probe-log installed as the packages
# install them, against a device that is /dev/COM4.
mkdir "$scratch/usr-bin"
cp "$probe" "$scratch/usr-bin/probe"
cp "$probe_log" "$scratch/usr-bin/probe-log"
chmod 755 "$scratch/usr-bin/probe-log"
cat >"$scratch/installed.sh" <<'EOF'
# Inside with-ttyS3's namespace: /usr/bin as a package leaves it.
mount -t overlay overlay -o "lowerdir=$USR_BIN:/usr/bin" /usr/bin || exit 125
exec "$@"
EOF
# page_run COMMAND...: runs it where /dev/COM4 is a fresh device's port.
page_run() {
  folder=$(mktemp -d "$scratch/device.XXXXXX")
  "$simulator" --folder "$folder" --give-up-after 60 >"$folder/ready" &
  device=$!
  tries=0
  until [ -s "$folder/ready" ] || [ $tries -ge 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  USR_BIN=$scratch/usr-bin timeout 60 "$with_ttys3" --com4 "$folder/ttyS3" /dev/null \
    sh "$scratch/installed.sh" "$@" 2>&1
  echo "status $?"
  kill -TERM "$device" 2>/dev/null
  wait "$device" 2>/dev/null
}
logged=
for block in "$scratch"/page-[0-9][0-9]; do
  is_session "$block" || continue
  script "$block" >"$block.sh"
  for shell in dash bash; do
    page_run "$shell" "$block.sh" >"$block.out"
    normal "$block" >"$block.shown"
    transcript "$block" "$block.out" | sed '$d' | normal >"$block.seen"
    same_as_shown "manual page" "$block" "$shell"
  done
  grep -q '^\$ probe-log$' "$block" && logged=$(sed -n '/^\$ probe-log$/{n;p;}' "$block" | normal)
done
for block in "$scratch"/page-[0-9][0-9]; do
  is_session "$block" && continue
  if grep -qE '^([^ ]+ +){5}[^ ]*probe' "$block"; then
    # A crontab line: cron runs its command with /bin/sh, in the user's
    # home, with PATH=/usr/bin:/bin.
    sed -E 's/^([^ ]+ +){5}//' "$block" >"$block.job"
    job_home=$(mktemp -d "$scratch/cron.XXXXXX")
    page_run env -i HOME="$job_home" LOGNAME=root SHELL=/bin/sh PATH=/usr/bin:/bin \
      sh -c "cd \"\$HOME\" && exec /bin/sh \"$block.job\"" >"$block.out"
    log=$(cat "$job_home"/*.log 2>/dev/null | normal)
    if [ "$(cat "$block.out")" != "status 0" ]; then
      fail "manual page, the crontab line printed (cron mails it) or failed:" "$(cat "$block.out")"
    elif [ -z "$logged" ] || [ "$log" != "$logged" ]; then
      fail "manual page, the crontab line logged other than probe-log's line:" \
        "--- probe-log's line as shown" "$logged" "--- logged" "$log"
    else
      echo "manual page, the crontab line: under /bin/sh as cron runs it, logged as shown"
    fi
    continue
  fi
  grep -qE '(^|[;&|(] *)probe([ ;)]|$)' "$block" || continue
  for shell in dash bash; do
    page_run "$shell" "$block" >"$block.out"
    if ! grep -qx 'status 0' "$block.out" || ! grep -qxF '48 45 4c 4c 4f 21 ' "$block.out"; then
      fail "manual page, under $shell, no hex line or status 0:" "$(cat "$block.out")" \
        "--- the example" "$(cat "$block")"
    else
      echo "manual page, $(head -1 "$block"): the reply and status 0 under $shell"
    fi
  done
done
exit $status
