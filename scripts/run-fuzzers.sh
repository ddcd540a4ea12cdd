#!/usr/bin/env bash
# run-fuzzers.sh BUILD_DIR RUNS SECONDS [HARNESSES]
# The run of `make fuzz`: every harness built in BUILD_DIR/fuzz (or only those
# named in HARNESSES, separated by blanks) over its corpus fuzz/corpus/<Name>/.
#   SECONDS empty: RUNS executions with -seed=1, at most 60 s per harness; the
#                  inputs it finds are dropped with the run (the corpus stays
#                  as it is).
#   SECONDS set:   that long per harness; the new inputs that add coverage
#                  are merged into the corpus.
# A failing input is kept as BUILD_DIR/fuzz-findings/<Name>-crash-<hash> (or
# -leak-, -timeout-, -oom-) until the harness runs again. Ends with a table of executions and findings per
# harness, and fails when any harness found something.
set -uo pipefail
build=$1
runs=${2:-20000}
seconds=${3:-}
only=${4:-}
list="$build/fuzz/harnesses.txt"
[ -f "$list" ] || { echo "run-fuzzers: no harness list in $build/fuzz (build tessal_fuzzers first)" >&2; exit 2; }
findings="$build/fuzz-findings"
work="$build/fuzz-work"
mkdir -p "$findings" "$work"

summary=()
failed=0
for name in $(cat "$list"); do
  if [ -n "$only" ] && ! grep -qw -- "$name" <<<"$only"; then
    continue
  fi
  program="$build/fuzz/${name}Fuzz"
  corpus="fuzz/corpus/$name"
  fresh="$work/$name"
  rm -rf "$fresh"
  rm -f "$findings/$name-"*
  mkdir -p "$fresh"
  options=(-seed=1 -timeout=30 -print_final_stats=1 "-artifact_prefix=$findings/$name-")
  if [ -f "fuzz/dictionaries/$name.dict" ]; then
    options+=("-dict=fuzz/dictionaries/$name.dict")
  fi
  if [ -n "$seconds" ]; then
    options+=("-max_total_time=$seconds")
  else
    options+=("-runs=$runs" -max_total_time=60)
  fi
  log="$work/$name.log"
  echo "== $name"
  # New inputs go to the fresh folder; the corpus is only read.
  "$program" "${options[@]}" "$fresh" "$corpus" >"$log" 2>&1
  rc=$?
  executions=$(awk '/stat::number_of_executed_units:/{print $2}' "$log" | tail -1)
  elapsed=$(awk '/^Done [0-9]+ runs in/{print $5}' "$log" | tail -1)
  found=$(ls "$findings" 2>/dev/null | grep -c "^$name-" || true)
  result=ok
  if [ $rc -ne 0 ]; then
    result="FAILED (rc $rc)"
    failed=1
    grep -E "^(==[0-9]+==ERROR|SUMMARY|.*fuzz check failed|artifact_prefix|Test unit written)" "$log" | head -8
  fi
  added=0
  if [ -n "$seconds" ] && [ $rc -eq 0 ]; then
    before=$(ls "$corpus" | wc -l)
    "$program" -merge=1 "$corpus" "$fresh" >"$work/$name.merge.log" 2>&1 || { result="merge failed"; failed=1; }
    added=$(( $(ls "$corpus" | wc -l) - before ))
  fi
  summary+=("$(printf '%-28s %12s %8s %6s %9s  %s' "$name" "${executions:-?}" "${elapsed:-?}" "$found" "$added" "$result")")
done

echo
printf '%-28s %12s %8s %6s %9s  %s\n' harness executions seconds found merged result
printf '%s\n' "${summary[@]}"
exit $failed
