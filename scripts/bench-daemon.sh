#!/usr/bin/env bash
# Daemon benchmark (run on request, not part of `make test`):
#
#   scripts/bench-daemon.sh [--soak minutes] [build] [seconds]
#
# Starts <build>/TAVDevice in a temporary installation with 100 fieldmeter
# devices on 26 serial ports, each port a pseudo-terminal of tav-fieldsim
# (3 or 4 meters per port), a private memcached on port 11211 of a free loopback address and no
# central server. It prints
#   - the start-up time to "start websocket", the last line of start-up;
#     while the daemon has no WebSocket listener it never prints it, and
#     the time to the last start-up line it does print ("sp25 not
#     configured, pass", before the pools, the first checks and the offline
#     start) is shown instead, and says so;
#   - the time until memcached holds a value of every one of the 100 meters
#     (offline start plus the first polling round of every port);
#   - resident memory, threads and CPU use every 10 s over `seconds` (60)
#     at rest, and their summary.
# With --soak it then runs the soak: every peer of the daemon (memcached,
# the central server, the broker, the web service and a network serial
# server, ser2net, that carries the meters of the last port) is dropped
# and restored in turn, in rounds of about 15 minutes (at least 10 s away
# and 75 s back: `--soak 5` is one round of about 8 min; memory needs
# `--soak 60` or more to be judged, 180 is the long run); memory, threads
# and open descriptors are sampled throughout, each peer's reconnection is
# checked after its restore, and the run ends with the verdict (its rule
# is in bench-soak.sh; exit status 1 when it names a reason, 2 when the
# run is too short to judge memory and nothing else failed). The meters
# then cross their threshold now and then, so alerts and their web notices
# flow too, over an alert table that already holds ALERT_HISTORY (default
# 20,000, about 5 MB) restored alerts, as a unit in service for years does.
# Two environment variables set the meters' course for a faster soak:
# FIELD_PERIOD (seconds, default 60, at least 15: three polling rounds) is
# how long a meter takes from 24 degrees to its highest value and back, and
# FIELD_HIGH (default 28 at rest, 31 in the soak) that highest value; the
# threshold is 30. `FIELD_PERIOD=15 FIELD_HIGH=36` raises and restores
# about four times the alerts of the long run in the same time.
# Everything it starts is stopped by process id when it ends.
set -euo pipefail
SOAK_MINUTES=""
if [ "${1:-}" = "--soak" ]; then
  SOAK_MINUTES=${2:?"--soak needs the minutes"}
  shift 2
fi
BUILD=$(cd "${1:-build}" && pwd)
SECONDS_AT_REST=${2:-60}
METERS=100
PORTS=26
# Serial ports of the unit; in the soak the last port's meters are reached
# through the network serial server instead.
SP_PORTS=$PORTS
[ -n "$SOAK_MINUTES" ] && SP_PORTS=$((PORTS - 1))
HIGH=28
[ -n "$SOAK_MINUTES" ] && HIGH=31
HIGH=${FIELD_HIGH:-$HIGH}
[ "$HIGH" -ge 24 ] 2>/dev/null || { echo "FIELD_HIGH must be a whole number of degrees, at least 24"; exit 1; }
FIELD_PERIOD=${FIELD_PERIOD:-60}
[ "$FIELD_PERIOD" -ge 15 ] 2>/dev/null || { echo "FIELD_PERIOD must be a number of seconds, at least 15"; exit 1; }

for f in TAVDevice tav-makedb tav-fieldsim test-plugins/fieldmeter.so; do
  [ -e "$BUILD/$f" ] || { echo "missing $BUILD/$f: build first (make build)"; exit 1; }
done

WORK=$(mktemp -d /tmp/tav-bench-XXXXXX)
INSTALL="$WORK/install"
ROOT="$WORK/root"
mkdir -p "$INSTALL/SPPlugins" "$ROOT/tmp" "$ROOT/dev"
# shellcheck source=scripts/started-processes.sh
. "$(dirname "$0")/started-processes.sh"
PEER_PIDS=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${PEER_PIDS[@]}"; do stop "$pid"; done
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ms() { date +%s%3N; }
# A loopback TCP port nobody answers on (the daemon binds its RPC and
# WebSocket ports; the benchmark uses neither).
free_port() {
  local p
  while :; do
    p=$(( 20000 + RANDOM % 20000 ))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# A loopback address whose memcached port nobody holds (the daemon reaches
# memcached on its fixed port 11211; other benchmarks may run at the same time).
CACHE_IP=""
for _ in $(seq 50); do
  ip=127.0.$(( 1 + RANDOM % 250 )).$(( 2 + RANDOM % 250 ))
  (exec 3<>"/dev/tcp/$ip/11211") 2>/dev/null || { CACHE_IP=$ip; break; }
done
[ -n "$CACHE_IP" ] || { echo "no free loopback address for memcached"; exit 1; }
# The broker is asked on its fixed UDP port 12000: an address of its own.
BROKER_IP=127.1.$(( 1 + RANDOM % 250 )).$(( 2 + RANDOM % 250 ))
CENTRAL_PORT=1
WEB_PORT=1
if [ -n "$SOAK_MINUTES" ]; then
  CENTRAL_PORT=$(free_port)
  WEB_PORT=$(free_port)
  NETSP_PORT=$(free_port)
fi

# ---- installation -------------------------------------------------------
cat > "$INSTALL/TAVDevice.conf" <<CONF
server_addr=127.0.0.1
server_port=$CENTRAL_PORT
broker_server_ip=$BROKER_IP
cache_server_ip=$CACHE_IP
thrift_port=$(free_port)
ws_port=$(free_port)
web_port=$WEB_PORT
CONF
{
  printf '{"SP":['
  for i in $(seq 0 $((SP_PORTS - 1))); do
    [ "$i" -gt 0 ] && printf ','
    printf '{"index":%d,"dev":"/dev/ttyBENCH%d"}' "$i" "$i"
  done
  printf ']}\n'
} > "$INSTALL/tavedge_config.json"
(
  cd "$INSTALL"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out rootca.pem -days 30 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout plain.key -out device.csr -subj /CN=bench-device 2>/dev/null
  openssl x509 -req -in device.csr -CA rootca.pem -CAkey ca.key -CAcreateserial -out device.crt -days 30 2>/dev/null
  openssl pkey -in plain.key -aes256 -passout pass:1987talvenorb -out device.key
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
  openssl x509 -req -in server.csr -CA rootca.pem -CAkey ca.key -CAcreateserial -out server.crt -days 30 2>/dev/null
)
"$BUILD/tav-makedb" "$INSTALL/TAVDevice.db" >/dev/null
cp "$BUILD/test-plugins/fieldmeter.so" "$INSTALL/SPPlugins/"
# Meter k (from 0): data id 2001 + k, port k % 26 + 1, bus address k / 26 + 1,
# as tav-fieldsim places them.
{
  echo 'BEGIN;'
  [ -n "$SOAK_MINUTES" ] && printf 'INSERT INTO "network_sp" ("id","ip","port") VALUES (1,'"'"'127.0.0.1'"'"',%d);\n' "$NETSP_PORT"
  for k in $(seq 0 $((METERS - 1))); do
    port=$((k % PORTS + 1))
    # The last port through the network serial server: port 10000 + row id.
    [ "$port" -gt "$SP_PORTS" ] && port=10001
    printf 'INSERT INTO "device" ("data_id","dev_type","port","model","extra_para","threshold_setting") VALUES (%d,2,%d,'"'"'fieldmeter'"'"','"'"'{"addr":%d}'"'"','"'"'{"temp":[{"block":0,"type":"upper","level":2,"value":"30","msg":"high","signal_name":"high","signal_id":"0418001","timeout":0}]}'"'"');\n' \
      $((2001 + k)) "$port" $((k / PORTS + 1))
  done
  echo 'COMMIT;'
} | sqlite3 "$INSTALL/TAVDevice.db"
ALERT_HISTORY=${ALERT_HISTORY:-20000}
[ "$ALERT_HISTORY" -ge 0 ] 2>/dev/null || { echo "ALERT_HISTORY must be a number of alerts"; exit 1; }
if [ -n "$SOAK_MINUTES" ] && [ "$ALERT_HISTORY" -gt 0 ]; then
  # Years of restored alerts: SQLite's page cache fills from the first
  # open-alert test on, so what still grows in the soak is the daemon's own
  # (ALERT_HISTORY=0 shows the cache filling as the table grows).
  sqlite3 "$INSTALL/TAVDevice.db" "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < $ALERT_HISTORY)
    INSERT INTO alert (data_id, level, signal_name, signal_id, subject, signal_index, status, end_status,
                       added_datetime, restore_datetime)
    SELECT 2001 + k % $METERS, 2, 'high', '0418001', printf('temp high, %d degrees, an earlier year%.120c', 30 + k % 5, '.'),
           0, 0, 3, '2020-01-01 00:00:00', '2020-01-01 00:05:00' FROM n"
fi

# ---- peers ----------------------------------------------------------------
MEMCACHED_USER=()
[ "$(id -u)" -eq 0 ] && MEMCACHED_USER=(-u root)
start_memcached() {
  memcached -l "$CACHE_IP" -p 11211 -U 0 -m 64 "${MEMCACHED_USER[@]}" &
  MEMCACHED_PID=$!
}
start_memcached
# Values between 24 and 28 degrees: the meters stay below their threshold
# (in the soak up to 31: they cross it now and then; FIELD_HIGH sets it).
"$BUILD/tav-fieldsim" --link "$ROOT/dev/ttyBENCH" --ports "$PORTS" --meters "$METERS" \
  --low 24 --high "$HIGH" --period "$FIELD_PERIOD" > "$WORK/fieldsim.log" 2>&1 &
FIELDSIM_PID=$!
for _ in $(seq 50); do [ -L "$ROOT/dev/ttyBENCH$((PORTS - 1))" ] && break; sleep 0.1; done
if [ -n "$SOAK_MINUTES" ]; then
  # shellcheck source=scripts/bench-soak.sh
  . "$(dirname "$0")/bench-soak.sh"
  start_peers
fi

# All meter values in one multi-get; prints how many keys answered.
count_cached() {
  local keys="" k
  for k in $(seq 0 $((METERS - 1))); do keys="$keys $((2001 + k))_temp"; done
  (
    exec 3<>"/dev/tcp/$CACHE_IP/11211" || { echo 0; exit 0; }
    printf 'get%s\r\n' "$keys" >&3
    timeout 2 sed '/^END\r$/q' <&3 | grep -c '^VALUE' || true
  ) 2>/dev/null || echo 0
}

# ---- start-up ---------------------------------------------------------------
LOG="$WORK/daemon.log"
START=$(now_ms)
(cd "$INSTALL" && TAV_ROOT_PREFIX="$ROOT" exec "$BUILD/TAVDevice") > "$LOG" 2>&1 &
DAEMON_PID=$!

MARK="start websocket"
FALLBACK="sp$((SP_PORTS - 1)) not configured, pass"
MARK_AT=""
FALLBACK_AT=""
for _ in $(seq 300); do
  T=$(now_ms)
  if grep -q "$MARK" "$LOG"; then MARK_AT=$T; break; fi
  if [ -z "$FALLBACK_AT" ] && grep -q "$FALLBACK" "$LOG"; then FALLBACK_AT=$T; fi
  # The mark follows the fallback line within a second when it exists.
  if [ -n "$FALLBACK_AT" ] && [ $((T - FALLBACK_AT)) -gt 3000 ]; then break; fi
  sleep 0.05
done
if [ -n "$MARK_AT" ]; then
  echo "start-up to \"start websocket\": $((MARK_AT - START)) ms (50 ms steps)"
elif [ -n "$FALLBACK_AT" ]; then
  echo "start-up: the daemon prints no \"start websocket\" yet (no WebSocket listener);"
  echo "          to its last start-up line \"$FALLBACK\": $((FALLBACK_AT - START)) ms (50 ms steps)"
else
  echo "the daemon did not start:"; cat "$LOG"; exit 1
fi

CACHED=0
for _ in $(seq 600); do
  CACHED=$(count_cached)
  [ "$CACHED" -ge "$METERS" ] && break
  sleep 0.1
done
echo "every meter's value in memcached: $(( $(now_ms) - START )) ms after launch ($CACHED of $METERS)"

# ---- at rest ----------------------------------------------------------------
HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$DAEMON_PID/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$DAEMON_PID/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$DAEMON_PID/status"; }
# Private pages: those the daemon wrote (heap, stacks, data: Private_Dirty)
# and file pages no other process maps at the moment (Private_Clean). The
# second depends on the host: on a unit whose other programs map libcrypto
# and libstdc++ their pages are shared, on an idle build host they are not.
private_kb() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$DAEMON_PID/smaps_rollup"; }
private_dirty_kb() { awk '/^Private_Dirty:/ {print $2}' "/proc/$DAEMON_PID/smaps_rollup"; }

echo "at rest for ${SECONDS_AT_REST} s (100 meters polled every refresh_interval, 5 s):"
printf '%8s %10s %8s %8s\n' "t (s)" "RSS (KiB)" threads "CPU %"
T0=$(now_ms)
C0=$(cpu_ticks)
RSS_MIN=$(rss_kb); RSS_MAX=$RSS_MIN; THREADS_MAX=$(threads)
PREV_T=$T0; PREV_C=$C0
for _ in $(seq 10 10 "$SECONDS_AT_REST"); do
  sleep 10
  kill -0 "$DAEMON_PID" 2>/dev/null || { echo "the daemon ended"; tail -20 "$LOG"; exit 1; }
  T=$(now_ms); C=$(cpu_ticks); R=$(rss_kb); N=$(threads)
  CPU=$(awk -v c=$((C - PREV_C)) -v t=$((T - PREV_T)) -v hz="$HZ" 'BEGIN {printf "%.2f", 100 * c / hz / (t / 1000)}')
  printf '%8d %10d %8d %8s\n' "$(( (T - T0) / 1000 ))" "$R" "$N" "$CPU"
  [ "$R" -lt "$RSS_MIN" ] && RSS_MIN=$R
  [ "$R" -gt "$RSS_MAX" ] && RSS_MAX=$R
  [ "$N" -gt "$THREADS_MAX" ] && THREADS_MAX=$N
  PREV_T=$T; PREV_C=$C
done
T=$(now_ms); C=$(cpu_ticks)
CPU=$(awk -v c=$((C - C0)) -v t=$((T - T0)) -v hz="$HZ" 'BEGIN {printf "%.2f", 100 * c / hz / (t / 1000)}')
echo "summary: RSS ${RSS_MIN}-${RSS_MAX} KiB (private $(private_kb) KiB, $(private_dirty_kb) KiB of it written by the daemon), threads ${THREADS_MAX}, CPU ${CPU}% of one core on average"
if [ -n "$SOAK_MINUTES" ]; then soak "$SOAK_MINUTES" || exit $?; fi
exit 0
