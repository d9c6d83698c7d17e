#!/bin/sh
# A small sweep of the cycle benchmark: one cycle to 100 and one to 1,000 loopback
# targets must each report every target exactly once, and the median round trip at
# 1,000 targets must stay below 2 ms (the round trip of a loopback echo is tens of
# microseconds; a pinger that times its own queueing shows milliseconds here). It runs in
# a network namespace of its own (gone when the process ends), so replies to other
# processes' loopback pings cannot count and ours reach no one else. Exit 77 (skipped)
# when no namespace can be made or raw sockets cannot be opened there.
#
#   sweep_test.sh CYCLE_BENCH [TARGETS...]
set -u
bench=$1
shift
[ $# -gt 0 ] || set -- 100 1000
median_limit_us=2000
median_at=1000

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

for targets in "$@"; do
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
  if [ "$targets" -eq "$median_at" ]; then
    p50=$(printf '%s\n' "$out" | sed -n 's/^rtt_us p50=\([0-9.]*\) .*/\1/p')
    if [ -z "$p50" ] || ! awk -v v="$p50" -v lim="$median_limit_us" 'BEGIN { exit !(v < lim) }'; then
      echo "FAIL: median round trip at $targets targets is ${p50:-missing} us, not below $median_limit_us us"
      exit 1
    fi
    echo "median round trip at $targets targets: $p50 us (below $median_limit_us us)"
  fi
done
