#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR RUNS SECONDS [HARNESSES] [PARALLEL] [KEEP]
# The run of `make fuzz`: every harness built in BUILD_DIR/fuzz (or only those
# named in HARNESSES, separated by blanks) over its corpus fuzz/corpus/<Name>/,
# PARALLEL harnesses at a time (default 1).
#   SECONDS empty: RUNS executions with -seed=1, at most 60 s per harness; the
#                  inputs it finds are dropped with the run (the corpus stays
#                  as it is).
#   SECONDS set:   that long per harness; of the new inputs, the KEEP
#                  (default 10) that add the most code edges to the corpus
#                  are copied into it (scripts/pick-coverage.awk): a long run
#                  finds thousands that each add a little, too many to keep
#                  in the repository.
# A failing input is kept as BUILD_DIR/fuzz-findings/<Name>-crash-<hash> (or
# -leak-, -timeout-, -oom-) until the harness runs again; an input that took
# over 10 s is kept as <Name>-slow-unit-<hash> and counted apart (it is not a
# failure). Ends with a table of executions, findings and slow inputs per
# harness, and fails when any harness found something.
set -uo pipefail
build=$1
runs=${2:-20000}
seconds=${3:-}
only=${4:-}
parallel=${5:-1}
keep=${6:-10}
list="$build/fuzz/harnesses.txt"
[ -f "$list" ] || { echo "run-fuzzers: no harness list in $build/fuzz (build tessal_fuzzers first)" >&2; exit 2; }
export build runs seconds keep
export findings="$build/fuzz-findings"
export work="$build/fuzz-work"
mkdir -p "$findings" "$work"

# One harness; its table line goes to $work/<Name>.summary.
run_one() {
  local name=$1
  local program="$build/fuzz/${name}Fuzz"
  local corpus="fuzz/corpus/$name"
  local fresh="$work/$name"
  rm -rf "$fresh" "$work/$name.summary"
  rm -f "$findings/$name-"*
  mkdir -p "$fresh"
  local options=(-seed=1 -timeout=30 -print_final_stats=1 "-artifact_prefix=$findings/$name-")
  if [ -f "fuzz/dictionaries/$name.dict" ]; then
    options+=("-dict=fuzz/dictionaries/$name.dict")
  fi
  if [ -n "$seconds" ]; then
    options+=("-max_total_time=$seconds")
  else
    options+=("-runs=$runs" -max_total_time=60)
  fi
  local log="$work/$name.log"
  echo "== $name"
  # New inputs go to the fresh folder; the corpus is only read.
  "$program" "${options[@]}" "$fresh" "$corpus" >"$log" 2>&1
  local rc=$?
  local executions elapsed found slow result=ok added=0
  executions=$(awk '/stat::number_of_executed_units:/{print $2}' "$log" | tail -1)
  elapsed=$(awk '/^Done [0-9]+ runs in/{print $5}' "$log" | tail -1)
  found=$(ls "$findings" 2>/dev/null | grep -cE "^$name-(crash|leak|timeout|oom)-" || true)
  slow=$(ls "$findings" 2>/dev/null | grep -c "^$name-slow-unit-" || true)
  if [ $rc -ne 0 ]; then
    result="FAILED (rc $rc)"
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*fuzz check failed|artifact_prefix|Test unit written)" "$log" | head -8
  elif [ -n "$seconds" ]; then
    local before
    before=$(ls "$corpus" | wc -l)
    # The merge runs every input once and records the edges each reaches.
    rm -rf "$work/$name.merged"
    mkdir -p "$work/$name.merged"
    if "$program" -merge=1 -timeout=30 "-merge_control_file=$work/$name.control" "$work/$name.merged" \
        "$corpus" "$fresh" >"$work/$name.merge.log" 2>&1; then
      awk -v seeds="$corpus" -v keep="$keep" -f scripts/pick-coverage.awk "$work/$name.control" |
        while IFS= read -r input; do cp "$input" "$corpus/"; done
    else
      result="merge failed"
    fi
    rm -rf "$work/$name.merged"
    added=$(( $(ls "$corpus" | wc -l) - before ))
  fi
  printf '%-28s %12s %8s %6s %5s %9s  %s\n' "$name" "${executions:-?}" "${elapsed:-?}" "$found" "$slow" "$added" \
    "$result" \
    >"$work/$name.summary"
}
export -f run_one

names=()
for name in $(cat "$list"); do
  if [ -z "$only" ] || grep -qw -- "$name" <<<"$only"; then
    names+=("$name")
  fi
done
printf '%s\n' "${names[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}

echo
printf '%-28s %12s %8s %6s %5s %9s  %s\n' harness executions seconds found slow merged result
failed=0
for name in "${names[@]}"; do
  if [ -f "$work/$name.summary" ]; then
    cat "$work/$name.summary"
    grep -q ' ok$' "$work/$name.summary" || failed=1
  else
    printf '%-28s %s\n' "$name" "did not run"
    failed=1
  fi
done
exit $failed
