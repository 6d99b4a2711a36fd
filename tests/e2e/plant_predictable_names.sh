#!/bin/sh
# plant_predictable_names.sh PROGRAM [ARGUMENT...]: as another user
# (nobody), makes every name an earlier version would have made this run's
# lock from, /var/lock/LTMP.PID.0 to LTMP.PID.15 (PID this shell's, which
# then becomes the program), and runs the program.
setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '
  n=0
  while [ "$n" -lt 16 ]; do
    : >"/var/lock/LTMP.$1.$n"
    n=$((n + 1))
  done' sh "$$" && exec "$@"
