#!/usr/bin/env bash
# Usage: scripts/run-tsan.sh <ThreadSanitizer build tree> <test program>[:<filter>]...
# Runs every test of the named GoogleTest programs in a process of its own
# (as CTest does), JOBS at a time, each in its program's build folder; a
# program given with ":<filter>" runs only the tests its --gtest_filter
# pattern selects, and a filter that selects none fails the run.
# Any ThreadSanitizer report or failure fails the run; the reports are
# kept in <tree>/tsan-reports/<program>.<test>.log.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tree=$(cd "$1" && pwd)
shift
jobs=${JOBS:-4}
reports="$tree/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"
export TSAN_OPTIONS="halt_on_error=0 exitcode=66 second_deadlock_stack=1 history_size=4 suppressions='$here/tsan-suppressions.txt' ${TSAN_OPTIONS:-}"

cases=$(mktemp)
trap 'rm -f "$cases"' EXIT
for suite in "$@"; do
  program=${suite%%:*}
  filter='*'
  [ "$program" != "$suite" ] && filter=${suite#*:}
  exe=$(find "$tree/tests" -type f -name "$program" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then
    echo "no $program in $tree" >&2
    exit 2
  fi
  # "Suite." lines, then "  Case" lines; parameterised names carry a comment.
  listed=$("$exe" --gtest_list_tests --gtest_filter="$filter" | awk -v exe="$exe" '
    /^[^ ]/ { suite = $1; next }
    /^  / { print exe "\t" suite $1 }')
  if [ -z "$listed" ]; then
    echo "no test of $program matches $filter" >&2
    exit 2
  fi
  printf '%s\n' "$listed" >>"$cases"
done
echo "$(wc -l <"$cases") tests under ThreadSanitizer, $jobs at a time"

run_one() {
  exe=$1 name=$2
  log="$TSAN_REPORTS/$(basename "$exe").${name//\//_}.log"
  (cd "$(dirname "$exe")" && timeout 600 "$exe" --gtest_filter="$name" >"$log" 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || grep -q 'WARNING: ThreadSanitizer' "$log"; then
    echo "FAIL($rc) $(basename "$exe") $name"
  else
    rm -f "$log"
  fi
}
export -f run_one
export TSAN_REPORTS="$reports"
tr '\t' '\n' <"$cases" | xargs -d '\n' -n 2 -P "$jobs" bash -c 'run_one "$0" "$1"' | tee "$reports/summary.txt"
if [ -s "$reports/summary.txt" ]; then
  echo "$(wc -l <"$reports/summary.txt") tests failed or raced; logs in $reports"
  exit 1
fi
echo "every test passed without a ThreadSanitizer report"
