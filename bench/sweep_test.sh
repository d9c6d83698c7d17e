#!/bin/sh
# A small sweep of the cycle benchmark: one cycle to 100 and one to 1,000 loopback
# targets must each report every target exactly once, and the median round trip at
# 1,000 targets must stay below 2 ms (the round trip of a loopback echo is tens of
# microseconds; a pinger that times its own queueing shows milliseconds here). Then one
# cycle to 10,000 loopback targets over datagram ICMP sockets must report every target
# exactly once with a p99 round trip below 1 ms (writers that queue behind each other on
# a shared socket show milliseconds there). Each run is in a network namespace of its
# own (gone when the process ends), so replies to other processes' loopback pings cannot
# count and ours reach no one else; the datagram run opens that namespace's
# ping_group_range to every group. Exit 77 (skipped) when no namespace can be made or raw
# sockets cannot be opened there; the datagram run alone is skipped, with a line that
# says so, where the namespace's ping_group_range cannot be set.
#
#   sweep_test.sh CYCLE_BENCH [TARGETS...]
set -u
bench=$1
shift
[ $# -gt 0 ] || set -- 100 1000
median_limit_us=2000
median_at=1000
datagram_targets=10000
datagram_p99_limit_us=1000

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

# Checks that the cycle_bench output |out| reports every one of |targets| targets once.
every_once() {
  if ! printf '%s\n' "$1" | grep -q "^targets=$2 cycles=1 failed=0 reported=$2 (100.00%) distinct=$2 "; then
    echo "FAIL: not every one of the $2 targets was reported exactly once$3"
    exit 1
  fi
  echo "every one of the $2 targets reported once$3"
}

# The percentile |q| (p50, p99) of the round trips in the cycle_bench output |out|.
rtt_us() {
  printf '%s\n' "$1" | sed -n "s/^rtt_us .*$2=\([0-9.]*\).*/\1/p"
}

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
  every_once "$out" "$targets" ""
  if [ "$targets" -eq "$median_at" ]; then
    p50=$(rtt_us "$out" p50)
    if [ -z "$p50" ] || ! awk -v v="$p50" -v lim="$median_limit_us" 'BEGIN { exit !(v < lim) }'; then
      echo "FAIL: median round trip at $targets targets is ${p50:-missing} us, not below $median_limit_us us"
      exit 1
    fi
    echo "median round trip at $targets targets: $p50 us (below $median_limit_us us)"
  fi
done

out=$($ns sh -c 'ip link set lo up &&
  { echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range; } 2>/dev/null || exit 77
  exec "$0" -n "$1" -maxrtt 200 -sockets datagram' "$bench" "$datagram_targets" 2>&1)
status=$?
echo "$out"
if [ $status -eq 77 ]; then
  echo "datagram sockets: not measured, ping_group_range cannot be set in the namespace"
  exit 0
fi
if [ $status -ne 0 ]; then
  echo "FAIL: cycle_bench over datagram sockets exited with status $status"
  exit 1
fi
every_once "$out" "$datagram_targets" " over datagram sockets"
p99=$(rtt_us "$out" p99)
if [ -z "$p99" ] || ! awk -v v="$p99" -v lim="$datagram_p99_limit_us" 'BEGIN { exit !(v < lim) }'; then
  echo "FAIL: p99 round trip at $datagram_targets targets over datagram sockets is ${p99:-missing} us, not below $datagram_p99_limit_us us"
  exit 1
fi
echo "p99 round trip at $datagram_targets targets over datagram sockets: $p99 us (below $datagram_p99_limit_us us)"
