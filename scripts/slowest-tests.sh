#!/usr/bin/env bash
# slowest-tests.sh JUNIT_FILE [COUNT]
# Prints the COUNT (default 10) slowest tests of the ctest run that wrote
# JUNIT_FILE (ctest --output-junit), slowest first, and then the run's counts
# as its closing line, so that a slow test is seen when it appears.
set -euo pipefail
file=$1
count=${2:-10}
if [ ! -s "$file" ]; then
  echo "slowest-tests: no test results in $file"
  exit 0
fi
echo
echo "The $count slowest tests:"
awk -v count="$count" '
  function attr(line, key,    m) {
    if (match(line, " " key "=\"[^\"]*\"")) {
      m = substr(line, RSTART + length(key) + 3, RLENGTH - length(key) - 4)
      gsub(/&lt;/, "<", m); gsub(/&gt;/, ">", m); gsub(/&quot;/, "\"", m); gsub(/&apos;/, "\x27", m); gsub(/&amp;/, "\\&", m)
      return m
    }
    return ""
  }
  /<testcase / {
    status = attr($0, "status")
    note = status == "fail" ? "  (failed)" : (status == "notrun" ? "  (skipped)" : "")
    if (status != "disabled") printf "%.3f\t%s%s\n", attr($0, "time"), attr($0, "name"), note
  }' "$file" | sort -t "$(printf '\t')" -k1,1gr | head -n "$count" |
  awk -F '\t' '{ printf "%10.2f s  %s\n", $1, $2 }'
# The counts of the suite's head element, as ctest summed them up.
awk '
  /<testsuite/ { on = 1 }
  on && match($0, /(tests|failures|disabled|skipped)="[0-9]+"/) {
    split(substr($0, RSTART, RLENGTH), kv, "=")
    gsub(/"/, "", kv[2]); n[kv[1]] = kv[2]
  }
  on && />/ { on = 0; exit }
  END {
    passed = n["tests"] - n["failures"] - n["skipped"] - n["disabled"]
    printf "tests: %d passed, %d failed, %d skipped\n", passed, n["failures"], n["skipped"] + n["disabled"]
  }' "$file"
