#!/usr/bin/env bash
# Prepares a demo installation directory under the build tree, and with
# "run" runs the daemon there with its peers:
#   <build>/demo        working directory of the daemon (option file, board
#                       description, TLS files, database, SPPlugins)
#   <build>/demo-root   stands in for / (lock file, board sysfs tree, /dev)
#
#   scripts/make-demo.sh [build]        prepare only
#   scripts/make-demo.sh [build] run    prepare, then run until Ctrl-C
#
# The demo unit has one field meter (data id 1001, bus address 1) on serial
# port 1. tav-fieldsim plays it on a pseudo-terminal linked as
# <build>/demo-root/dev/ttyDEMO0; its temperature runs from 22 to 34 degrees
# and back every 40 s, so the "temp" rule (above 30: level-2 alert) raises
# an alert and restores it in every cycle. The fieldmeter plug-in polls it
# and prints one line per value. Serial port 2 (ttyDEMO1) carries a second
# meter at bus address 1 that no device row polls: the config key "sp2"
# bridges that port to TCP 9501, so a program on the network talks to the
# meter directly. A memcached on 127.0.0.1:11211 is started
# when none answers there (with CACHE_DRIVER=redis: a redis-server on
# 127.0.0.1:6379); whatever the run started is stopped when the daemon ends.
set -euo pipefail
BUILD=${1:-build}
MODE=${2:-prepare}
CACHE_DRIVER=${CACHE_DRIVER:-memcached}
DEMO="$BUILD/demo"
ROOT="$BUILD/demo-root"
METER_ID=1001
mkdir -p "$DEMO" "$ROOT/tmp" "$ROOT/dev"

# A demo daemon already running holds this lock. Preparing under it would
# rewrite the plug-ins it has loaded, and a second daemon would refuse to
# start only after its run had replaced the pseudo-terminals of the first
# run's meters and removed them again.
if ! flock -n "$ROOT/tmp/tavdevice.pid" true; then
  echo "a demo daemon is already running (it holds $ROOT/tmp/tavdevice.pid): nothing done"
  exit 1
fi

cat > "$DEMO/TAVDevice.conf" <<'CONF'
# Demo installation: everything on loopback, unprivileged ports.
server_addr=127.0.0.1
broker_server_ip=127.0.0.1
cache_server_ip=127.0.0.1
thrift_port=9090
ws_port=8081
web_port=8080
sample_thread_num=4
work_thread_num=4
# The meter is polled every 2 s; stored and restored alerts are logged.
refresh_interval=2
log_database=
CONF
echo "cache_driver=$CACHE_DRIVER" >> "$DEMO/TAVDevice.conf"

# Serial ports 1 and 2 (indexes 0 and 1) are the simulator's pseudo-terminals.
cat > "$DEMO/tavedge_config.json" <<'JSON'
{"SP":[{"index":0,"dev":"/dev/ttyDEMO0"},{"index":1,"dev":"/dev/ttyDEMO1"}]}
JSON

# TLS files for the central-server link: a demo CA, the device certificate
# and the device key encrypted with the daemon's pass phrase.
if [ ! -f "$DEMO/device.key" ]; then
  (
    cd "$DEMO"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out rootca.pem -days 3650 \
      -subj /CN=tav-demo-ca 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout device.plain.key -out device.csr \
      -subj /CN=tav-demo-device 2>/dev/null
    openssl x509 -req -in device.csr -CA rootca.pem -CAkey ca.key -CAcreateserial \
      -out device.crt -days 3650 2>/dev/null
    openssl pkey -in device.plain.key -aes256 -passout pass:1987talvenorb -out device.key
    rm -f device.csr device.plain.key
  )
fi
# The daemon never creates its database: make it once with the schema tool.
if [ ! -f "$DEMO/TAVDevice.db" ]; then
  "$BUILD/tav-makedb" "$DEMO/TAVDevice.db"
fi

# The TCP bridge of serial port 2 (TCP 9500 + 2 - 1 = 9501), at 9600 bit/s.
# Start-up stores every missing "sp<n>" key with an empty value, so the row
# is replaced rather than added beside that one.
sqlite3 "$DEMO/TAVDevice.db" <<'SQL'
DELETE FROM "config" WHERE "key"='sp2';
INSERT INTO "config" ("key","value") VALUES ('sp2','9600');
SQL

# The door-controller plug-in ships with every installation (no door row in
# the demo, so it makes no device here).
# A plug-in is replaced by a rename, never rewritten in place: a daemon that
# has it loaded keeps the old file.
install_plugin() {  # install_plugin <built .so> <name>
  mkdir -p "$DEMO/SPPlugins"
  cp "$1" "$DEMO/SPPlugins/.$2.new"
  mv -f "$DEMO/SPPlugins/.$2.new" "$DEMO/SPPlugins/$2"
}
if [ -f "$BUILD/SPPlugins/doorxjl.so" ]; then
  install_plugin "$BUILD/SPPlugins/doorxjl.so" doorxjl.so
fi

# The meter's row and its plug-in. The plug-in and the simulator are built
# with the tests (tests/e2e); without them the daemon runs with no device.
HAVE_METER=0
if [ -f "$BUILD/test-plugins/fieldmeter.so" ] && [ -x "$BUILD/tav-fieldsim" ]; then
  HAVE_METER=1
  install_plugin "$BUILD/test-plugins/fieldmeter.so" fieldmeter.so
  sqlite3 "$DEMO/TAVDevice.db" <<SQL
DELETE FROM "device" WHERE "data_id"=$METER_ID;
INSERT INTO "device" ("data_id","dev_type","port","model","extra_para","threshold_setting") VALUES
  ($METER_ID, 2, 1, 'fieldmeter', '{"addr":1,"verbose":1}',
   '{"temp":[{"block":0,"type":"upper","level":2,"value":"30","msg":"温度过高","signal_name":"温度过高","signal_id":"0418001","timeout":0}]}');
SQL
else
  echo "fieldmeter plug-in or tav-fieldsim not built (tests off?): the demo has no field device"
fi
echo "demo installation ready in $DEMO"
[ "$MODE" = run ] || exit 0

# ---- run ---------------------------------------------------------------
ABS_BUILD=$(cd "$BUILD" && pwd)
# shellcheck source=scripts/started-processes.sh
. "$(dirname "$0")/started-processes.sh"
# shellcheck disable=SC2317
cleanup() {
  trap - EXIT INT TERM
  stop_started
}
trap cleanup EXIT
trap 'exit 130' INT TERM

redis_answers() { (exec 3<>/dev/tcp/127.0.0.1/6379) 2>/dev/null; }
if [ "$CACHE_DRIVER" = redis ] && ! redis_answers; then
  redis-server --bind 127.0.0.1 --port 6379 --save "" --appendonly no > "$DEMO/redis.log" 2>&1 &
  REDIS_PID=$!
  for _ in $(seq 50); do redis_answers && break; sleep 0.1; done
  echo "started redis-server on 127.0.0.1:6379 (pid $REDIS_PID)"
fi
memcached_answers() { (exec 3<>/dev/tcp/127.0.0.1/11211) 2>/dev/null; }
if [ "$CACHE_DRIVER" = memcached ] && ! memcached_answers; then
  MEMCACHED_USER=()
  [ "$(id -u)" -eq 0 ] && MEMCACHED_USER=(-u root)
  memcached -l 127.0.0.1 -p 11211 -U 0 -m 16 "${MEMCACHED_USER[@]}" &
  MEMCACHED_PID=$!
  for _ in $(seq 50); do memcached_answers && break; sleep 0.1; done
  echo "started memcached on 127.0.0.1:11211 (pid $MEMCACHED_PID)"
fi

if [ "$HAVE_METER" = 1 ]; then
  rm -f "$ROOT/dev/ttyDEMO0" "$ROOT/dev/ttyDEMO1"
  # Meter k answers on port k % 2 at address k / 2 + 1: both at address 1.
  "$ABS_BUILD/tav-fieldsim" --link "$ABS_BUILD/demo-root/dev/ttyDEMO" --ports 2 --meters 2 \
    --low 22 --high 34 --period 40 > "$DEMO/fieldsim.log" 2>&1 &
  FIELDSIM_PID=$!
  for _ in $(seq 50); do [ -L "$ROOT/dev/ttyDEMO1" ] && break; sleep 0.1; done
  echo "field meter $METER_ID simulated on $(readlink "$ROOT/dev/ttyDEMO0") (log: $DEMO/fieldsim.log)"
  echo "second meter (not polled) on serial port 2, $(readlink "$ROOT/dev/ttyDEMO1"), bridged to TCP 9501 (key sp2)"
  echo "watch: $CACHE_DRIVER key ${METER_ID}_temp, alerts: sqlite3 $DEMO/TAVDevice.db 'SELECT * FROM alert'"
fi
echo "the daemon logs to this terminal; database (alerts kept between runs): $DEMO/TAVDevice.db"

# In the background so that a signal to this script (Ctrl-C reaches the
# whole terminal group) ends the wait below and the clean-up runs.
(cd "$DEMO" && TAV_ROOT_PREFIX="$ABS_BUILD/demo-root" exec "$ABS_BUILD/TAVDevice") &
DAEMON_PID=$!
STATUS=0
wait "$DAEMON_PID" || STATUS=$?
DAEMON_PID=""
exit "$STATUS"
