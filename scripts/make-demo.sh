#!/usr/bin/env bash
# Prepares a demo installation directory under the build tree:
#   <build>/demo        working directory of the daemon (option file, board
#                       description, TLS files, database)
#   <build>/demo-root   stands in for / (lock file, board sysfs tree, /dev)
set -euo pipefail
BUILD=${1:-build}
DEMO="$BUILD/demo"
ROOT="$BUILD/demo-root"
mkdir -p "$DEMO" "$ROOT/tmp"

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
CONF

if [ ! -f "$DEMO/tavedge_config.json" ]; then
  echo '{}' > "$DEMO/tavedge_config.json"
fi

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
echo "demo installation ready in $DEMO"
