#!/bin/sh
# A tiny sweep of the cycle benchmark: one cycle to 100 loopback targets must report every
# one of them exactly once. It runs in a network namespace of its own (gone when the
# process ends), so replies to other processes' loopback pings cannot count and ours reach
# no one else. Exit 77 (skipped) when no namespace can be made or raw sockets cannot be
# opened there.
#
#   sweep_test.sh CYCLE_BENCH [TARGETS]
set -u
bench=$1
targets=${2:-100}

if [ "$(id -u)" -eq 0 ]; then
  ns="unshare --net"
else
  # Root inside a user namespace of its own holds CAP_NET_RAW in the network namespace.
  ns="unshare --net --map-root-user"
fi
if ! $ns true 2>/dev/null; then
  echo "SKIP: cannot make a network namespace here ($ns failed)"
  exit 77
fi

out=$($ns sh -c 'ip link set lo up && exec "$0" -n "$1" -maxrtt 200' "$bench" "$targets" 2>&1)
status=$?
echo "$out"
case "$out" in
  *"listen ip4:icmp"*"not permitted"*)
    echo "SKIP: raw ICMP sockets cannot be opened here"
    exit 77 ;;
esac
if [ $status -ne 0 ]; then
  echo "FAIL: cycle_bench exited with status $status"
  exit 1
fi
if ! printf '%s\n' "$out" | grep -q "^targets=$targets cycles=1 failed=0 reported=$targets (100.00%) distinct=$targets "; then
  echo "FAIL: not every one of the $targets targets was reported exactly once"
  exit 1
fi
echo "every one of the $targets targets reported once"
