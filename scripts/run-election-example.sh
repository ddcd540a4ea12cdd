#!/usr/bin/env bash
# Runs the election example: three tessalbridged on examples/election/, each
# in a network namespace of its own joined by veth links to a bridge, all
# running bridging file examples/election/bridging.json, whose bridge b1 runs
# only on the daemon that holds election resource r1. Prints who owns r1 from
# the daemons' status reports, kills the owner, and prints the new owner.
# Needs root (ip netns). Run from anywhere; paths are the project root's.
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="${1:-build/release}"
daemon="$PWD/$release_dir/bridge/daemon/tessalbridged"
run=build/run/election
prefix="tbx$$"
hub="$prefix-hub"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  for n in 1 2 3; do ip netns del "$prefix-$n" 2>/dev/null || true; done
  ip netns del "$hub" 2>/dev/null || true
}
trap cleanup EXIT

[ -x "$daemon" ] || { echo "build first: make release (or give the build directory)" >&2; exit 1; }
bash scripts/make-example-identity.sh
mkdir -p "$run"
rm -f "$run"/*.status.json

ip netns add "$hub"
ip -n "$hub" link add br0 type bridge mcast_snooping 0
ip -n "$hub" link set br0 up
for n in 1 2 3; do
  ns="$prefix-$n"
  ip netns add "$ns"
  ip -n "$hub" link add "vh$n" type veth peer name eth0 netns "$ns"
  ip -n "$hub" link set "vh$n" master br0 up
  ip -n "$ns" addr add "10.77.9.$n/24" dev eth0
  ip -n "$ns" link set eth0 up multicast on
  ip -n "$ns" link set lo up
  mkdir -p "$run/data$n"
  ip netns exec "$ns" "$daemon" "-cfg:examples/election/daemon$n.json" >"$run/daemon$n.log" 2>&1 &
  pids+=("$!")
done
echo "started daemon1..3 (logs in $run/daemon*.log)"

# The owner of r1 as daemon n's status report names it.
owner_seen_by() {
  grep -o '"owner":"[^"]*"' "$run/daemon$1.status.json" 2>/dev/null | head -1 | cut -d'"' -f4
}

# Waits until every daemon still running names the same owner, and prints it.
wait_for_owner() {
  for _ in $(seq 1 60); do
    sleep 1
    local first="" agreed=1
    for n in "$@"; do
      local seen
      seen="$(owner_seen_by "$n")"
      [ -n "$seen" ] || { agreed=0; break; }
      [ -z "$first" ] && first="$seen"
      [ "$seen" = "$first" ] || agreed=0
    done
    if [ "$agreed" = 1 ] && [ -n "$first" ]; then
      echo "$first"
      return 0
    fi
  done
  echo "no agreed owner" >&2
  return 1
}

owner="$(wait_for_owner 1 2 3)"
echo "r1 is owned by $owner (b1 runs there)"
n="${owner#daemon}"
kill -KILL "${pids[$((n - 1))]}"
wait "${pids[$((n - 1))]}" 2>/dev/null || true
echo "killed $owner"
rm -f "$run/daemon$n.status.json"
survivors=()
for m in 1 2 3; do [ "$m" = "$n" ] || survivors+=("$m"); done
# Reports written before the kill may still name the old owner.
for _ in $(seq 1 60); do
  new="$(wait_for_owner "${survivors[@]}")"
  [ "$new" != "$owner" ] && break
done
echo "r1 is now owned by $new"
