# Sourced by the demo and benchmark scripts: the processes a run started
# itself, stopped by their own process ids when the run ends.
DAEMON_PID=""
FIELDSIM_PID=""
MEMCACHED_PID=""
REDIS_PID=""

# shellcheck disable=SC2317  # called from the scripts' traps
stop() {  # stop <pid>
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# shellcheck disable=SC2317
stop_started() {
  stop "$DAEMON_PID"
  stop "$FIELDSIM_PID"
  stop "$MEMCACHED_PID"
  stop "$REDIS_PID"
}
