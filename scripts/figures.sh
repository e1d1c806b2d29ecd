#!/usr/bin/env bash
# Every side-by-side figure of the project in one run on this machine (run
# on request, not part of `make test`):
#
#   scripts/figures.sh [build] [seconds at rest]
#
# Each benchmark runs briefly (MIN_TIME, default 0.2 s per google-benchmark
# case) and prints only its result rows; ours stands next to its reference
# in every block. A benchmark that fails shows the end of its output and
# the run goes on. The daemon at rest (scripts/bench-daemon.sh) comes last,
# over `seconds at rest` (30). The machine is shared: figures of one run
# are indicative, compare medians of several runs.
set -uo pipefail
BUILD=$(cd "${1:-build}" && pwd)
AT_REST=${2:-30}
MIN_TIME=${MIN_TIME:-0.2}
HERE=$(cd "$(dirname "$0")" && pwd)
T="$BUILD/tests"
LOG=$(mktemp /tmp/tav-figures-XXXXXX)
trap 'rm -f "$LOG"' EXIT
FAILED=0

section() { printf '\n== %s\n' "$1"; }

# A google-benchmark program: its rows (after the header), nothing else.
gbench() {
  local program=$1; shift
  [ -x "$program" ] || { echo "   (missing $program: build with TAV_BUILD_BENCHMARKS)"; return; }
  if "$program" --benchmark_min_time="$MIN_TIME" --benchmark_color=false "$@" > "$LOG" 2>&1; then
    # Colours off (some programs set their own), then the result rows and
    # the ratio lines; diagnostic lines of the code under test are left out.
    sed 's/\x1b\[[0-9;]*m//g' "$LOG" |
      awk '/^-+$/ {n++; next} n >= 2 && (/^[A-Za-z_][^ ]* +[0-9.]+ (ns|us|ms|s) +[0-9.]+ (ns|us|ms|s)/ || /ratio/)' |
      sed 's/^/   /'
  else
    FAILED=1; echo "   FAILED:"; tail -5 "$LOG" | sed 's/^/   /'
  fi
}

# Any other program: its standard error (where these print their results),
# or its standard output when `out` is given.
plain() {
  local where=$1 program=$2; shift 2
  [ -x "$program" ] || { echo "   (missing $program: build with TAV_BUILD_BENCHMARKS)"; return; }
  local ok=0
  if [ "$where" = out ]; then "$program" "$@" > "$LOG" 2>/dev/null || ok=$?
  else "$program" "$@" 2> "$LOG" > /dev/null || ok=$?; fi
  if [ "$ok" -eq 0 ]; then sed 's/^/   /' "$LOG"
  else FAILED=1; echo "   FAILED ($ok):"; tail -5 "$LOG" | sed 's/^/   /'; fi
}

echo "figures on $(hostname), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%F %T UTC')"

section "cache writes: CacheHelper next to bare libmemcached (value + \":time\")"
gbench "$T/cache/cache_benchmark"
section "TLS frames: the central-server link next to a bare Asio SSL writer (log to /dev/null, then to a pipe)"
gbench "$T/comm/comm_link_bench"
gbench "$T/comm/comm_link_bench" --log-to-pipe
section "CheckThreshold rates, one and ten threads"
gbench "$T/threshold/threshold_benchmark"
section "serial delivery against its ceiling (2048 B x 5 / s)"
gbench "$T/serial/serial_receive_bench"
section "serial receive path per chunk"
gbench "$T/driver/driver_routing_bench"
section "store rows: DatabaseHelper next to a bare sqlite3 loop"
gbench "$T/store/store_benchmark"
section "Redis: RedisSyncClient next to hiredis, RedisAsyncClient next to redis-benchmark -P 16"
plain out "$T/redisclient/redis_benchmark" 5000 100000
section "RPC: our server next to a bare TThreadedServer"
plain err "$T/rpc/rpc_bench" 1
section "bridge: Tcp2SpSession next to ser2net, 1 MiB"
plain err "$T/bridge/bridge_bench" 1
section "dynamic rules: ours next to muParser"
gbench "$T/rules/rules_benchmark"

section "the daemon at rest: 100 meters on 26 ports"
if ! "$HERE/bench-daemon.sh" "$BUILD" "$AT_REST" > "$LOG" 2>&1; then FAILED=1; echo "   FAILED:"; fi
grep -v '^ *[0-9]\+ \+[0-9]\+ \+[0-9]\+ \+[0-9.]\+$' "$LOG" | sed 's/^/   /'
exit "$FAILED"
