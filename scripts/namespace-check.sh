# Sourced by the checks that run the project's programs in a network namespace
# of their own (scripts/check-walkthroughs.sh,
# scripts/check-minimal-configuration.sh), so the host's ports are left alone.
#
#   check_begin NAME SCRIPT BUILD_DIR [STOP_SIGNAL]
#
# re-runs SCRIPT with BUILD_DIR inside `unshare -n` (loopback up), or exits 77
# (ctest counts that as skipped) when it cannot make the namespace (needs
# root). Inside, it makes the scratch directory $work and, on exit, sends
# STOP_SIGNAL (TERM unless given) to every pid the script added to $pids,
# waits for them, shows the tail of each $work/*.log when the script failed
# and removes $work. fail MESSAGE ends the script with NAME and MESSAGE;
# wait_for_line SECONDS FILE TEXT [PID] waits until FILE holds TEXT, and fails
# when PID ends first. crossing NAME RECEIVE SEND [PID] runs a probe stream:
# the RECEIVE command (words split as typed) takes three datagrams while the
# SEND command sends until it has them; it fails when nothing crosses, or
# when PID ends before the receiver listens.

check_begin() {
  check_name=$1
  local script=$2 build=$3
  check_stop_signal=${4:-TERM}
  if [ "${TESSAL_CHECK_NAMESPACE:-}" != 1 ]; then
    if ! unshare -n true 2>/dev/null; then
      echo "$check_name: cannot make a network namespace (needs root); skipped"
      exit 77
    fi
    exec unshare -n env TESSAL_CHECK_NAMESPACE=1 bash "$script" "$build"
  fi
  ip link set lo up
  work=$(mktemp -d "/tmp/$check_name.XXXXXX")
  pids=()
  trap check_cleanup EXIT
}

check_cleanup() {
  local rc=$?
  for pid in "${pids[@]}"; do
    kill "-$check_stop_signal" "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  if [ $rc -ne 0 ]; then
    for log in "$work"/*.log; do
      [ -f "$log" ] && { echo "==== $log"; tail -40 "$log"; }
    done
  fi
  rm -rf "$work"
  exit $rc
}

fail() {
  echo "$check_name: $*" >&2
  exit 1
}

wait_for_line() {
  for _ in $(seq 1 $(($1 * 10))); do
    grep -q -- "$3" "$2" 2>/dev/null && return 0
    if [ -n "${4:-}" ] && ! kill -0 "$4" 2>/dev/null; then
      fail "the process $4 ended before '$3' was in $2"
    fi
    sleep 0.1
  done
  fail "no '$3' in $2 within $1 s"
}

crossing() {
  local name=$1 receive=$2 send=$3 watched=${4:-} receiver sender
  $receive --count 3 --timeout-secs 120 >"$work/$name.log" 2>&1 &
  receiver=$!
  pids+=("$receiver")
  wait_for_line 30 "$work/$name.log" "listening on" "$watched"
  $send >"$work/$name-send.log" 2>&1 &
  sender=$!
  pids+=("$sender")
  wait "$receiver" || fail "$name: nothing crossed ($send to $receive)"
  kill -TERM "$sender"
  wait "$sender" || true
  grep -q "received 3 datagrams" "$work/$name.log" || fail "$name: $(tail -1 "$work/$name.log")"
  echo "  $name: three datagrams crossed"
}
