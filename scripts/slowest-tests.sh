#!/usr/bin/env bash
# slowest-tests.sh RESULTS_DIR [COUNT]
# Prints the COUNT (default 10) slowest tests of a run whose test programs
# wrote GoogleTest XML reports into RESULTS_DIR (--gtest_output=xml:...),
# slowest first, and then the run's counts as its closing line, so that a slow
# test is seen when it appears.
set -euo pipefail
dir=$1
count=${2:-10}
shopt -s nullglob
files=("$dir"/*.xml)
if [ ${#files[@]} -eq 0 ]; then
  echo "slowest-tests: no test results in $dir"
  exit 0
fi
# One line per test case: seconds, outcome, Suite.Test.
cases=$(awk '
  function attr(line, key,    m) {
    if (match(line, " " key "=\"[^\"]*\"")) {
      m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
      gsub(/&lt;/, "<", m); gsub(/&gt;/, ">", m); gsub(/&quot;/, "\"", m); gsub(/&apos;/, "\x27", m); gsub(/&amp;/, "\\&", m)
      return m
    }
    return ""
  }
  function finish() {
    if (open) printf "%.3f\t%s\t%s\n", time, outcome, name
    open = 0
  }
  /<testcase / {
    finish()
    if (attr($0, "status") != "run") next
    name = attr($0, "classname") "." attr($0, "name")
    time = attr($0, "time") + 0
    outcome = attr($0, "result") == "skipped" ? "skipped" : "passed"
    open = 1
    if ($0 ~ /\/>[[:space:]]*$/) finish()
    next
  }
  open && /<failure/ { outcome = "failed" }
  open && /<\/testcase>/ { finish() }
  END { finish() }' "${files[@]}")
echo
echo "The $count slowest tests:"
# awk rather than head keeps the cut from ending sort early (a broken pipe
# would end this script under pipefail before the closing line).
printf '%s\n' "$cases" | sort -t "$(printf '\t')" -k1,1gr |
  awk -F '\t' -v count="$count" 'NR <= count { note = $2 == "passed" ? "" : "  (" $2 ")"; printf "%10.2f s  %s%s\n", $1, $3, note }'
printf '%s\n' "$cases" | awk -F '\t' '
  { n[$2]++ }
  END { printf "tests: %d passed, %d failed, %d skipped\n", n["passed"], n["failed"], n["skipped"] }'
