# Sourced by the demo and benchmark scripts: the processes a run started
# itself, stopped by their own process ids when the run ends.
DAEMON_PID=""
FIELDSIM_PID=""
MEMCACHED_PID=""
REDIS_PID=""

# shellcheck disable=SC2317  # called from the scripts' traps
# Some programs stay on after SIGTERM (ser2net that could not make its
# listener does): after 5 s they get SIGKILL.
stop() {  # stop <pid>
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  local _ state
  for _ in $(seq 50); do
    state=$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null) || break
    [ "$state" = Z ] && break  # ended, waiting to be reaped
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# shellcheck disable=SC2317
stop_started() {
  stop "$DAEMON_PID"
  stop "$FIELDSIM_PID"
  stop "$MEMCACHED_PID"
  stop "$REDIS_PID"
}
