#!/usr/bin/env bash
# Usage: scripts/run-fuzzers.sh <fuzz build tree> <seconds per target> [target...]
# Runs every libFuzzer target the tree lists in fuzz_targets.txt (or only
# the ones named) for the given time, starting from its seed corpus. New
# inputs go to <tree>/fuzz-corpus/<target> (the seeds are only read),
# findings (crash-*, leak-*, timeout-*) to <tree>/fuzz-findings/<target>.
# Exits non-zero when any target found something.
set -u
tree=$1
seconds=$2
shift 2
list="$tree/fuzz_targets.txt"
if [ ! -f "$list" ]; then
  echo "no $list: configure the tree with -DTAV_BUILD_FUZZERS=ON first" >&2
  exit 2
fi
failed=()
while IFS=$'\t' read -r name binary corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  work="$tree/fuzz-corpus/$name"
  findings="$tree/fuzz-findings/$name"
  mkdir -p "$work" "$findings"
  echo "== $name for ${seconds}s"
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=1 \
       -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$corpus" 2>"$tree/fuzz-findings/$name.log"; then
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$tree/fuzz-findings/$name.log" | tr '\n' ' '
    echo
  else
    echo "$name FAILED: see $tree/fuzz-findings/$name.log and $findings"
    tail -n 30 "$tree/fuzz-findings/$name.log"
    failed+=("$name")
  fi
done <"$list"
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]}"
  exit 1
fi
echo "every target ran ${seconds}s without a finding"
