#!/bin/sh
# Runs a command in a network namespace of its own with the loopback
# interface up, so that the console's fixed port is this test's alone while
# it stops and starts the console under the open page (a console of another
# program could otherwise take the port in between). Where the system allows
# no such namespace the command runs as it is, on the shared port.
ip=$(command -v ip || true)
for candidate in /usr/sbin/ip /sbin/ip; do
  [ -n "$ip" ] || { [ -x "$candidate" ] && ip=$candidate; }
done
if [ -n "$ip" ] && unshare -rn "$ip" link set lo up 2>/dev/null; then
  exec unshare -rn sh -c '"$0" link set lo up && exec "$@"' "$ip" "$@"
fi
exec "$@"
