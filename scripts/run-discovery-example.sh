#!/usr/bin/env bash
# Runs both example daemons (examples/tessalbridged_conf.json and
# examples/tessalbridged_discovery_conf.json) in one private network namespace
# with debug logging. Each announces its joined groups by SAP and discovers the
# other's. Shows the second daemon's "onGroupDiscovered" lines for the first
# one's groups (gA, gB: announced upper-cased), stops the first, and shows the
# "onGroupUndiscovered" lines once the age-out (20 s) has passed.
# Needs root (ip netns). Run from anywhere; paths are the project root's.
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="${1:-build/release}"
daemon="$PWD/$release_dir/bridge/daemon/tessalbridged"
run=build/run/discovery
ns="tbd$$"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT

[ -x "$daemon" ] || { echo "build first: make release (or give the build directory)" >&2; exit 1; }
bash scripts/make-example-identity.sh
mkdir -p "$run" build/run/data build/run/data2

ip netns add "$ns"
ip -n "$ns" link set lo up multicast on
for n in 1 2; do
  cfg=examples/tessalbridged_conf.json
  [ "$n" = 2 ] && cfg=examples/tessalbridged_discovery_conf.json
  TESSAL_LOG_LEVEL=4 ip netns exec "$ns" "$daemon" "-cfg:$cfg" >"$run/daemon$n.log" 2>&1 &
  pids+=("$!")
done
echo "started both example daemons in namespace $ns (logs in $run/daemon1.log, $run/daemon2.log)"

# Waits up to $1 seconds for every pattern after it in the second daemon's log.
wait_for_lines() {
  local secs="$1"
  shift
  for _ in $(seq 1 "$secs"); do
    local all=1
    for pattern in "$@"; do
      grep -q -- "$pattern" "$run/daemon2.log" || all=0
    done
    [ "$all" = 1 ] && return 0
    sleep 1
  done
  echo "not seen within $secs s: $*" >&2
  return 1
}

# The first announcement of a group is due within one advertising interval
# (10 s) and goes out at the next 10-second discovery pass.
wait_for_lines 60 "onGroupDiscovered GA" "onGroupDiscovered GB"
grep -- "onGroupDiscovered G[AB]" "$run/daemon2.log" | head -2

kill -TERM "${pids[0]}"
wait "${pids[0]}" 2>/dev/null || true
echo "stopped the first daemon"
wait_for_lines 90 "onGroupUndiscovered GA" "onGroupUndiscovered GB"
grep -- "onGroupUndiscovered G[AB]" "$run/daemon2.log" | head -2
