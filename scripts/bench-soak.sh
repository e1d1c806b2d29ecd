# Sourced by bench-daemon.sh for its soak run (--soak minutes): the peers
# of the daemon, each dropped and restored in turn, and the daemon's
# resident memory, threads and descriptors sampled around every drop.
# Uses the installation and the process ids of bench-daemon.sh.

CENTRAL_PID=""
BROKER_PID=""
WEB_PID=""
NETSP_PID=""
PEERS_PY="$(dirname "$0")/bench-peers.py"

start_central() {
  python3 "$PEERS_PY" central 127.0.0.1 "$CENTRAL_PORT" "$WORK/central.count" \
    "$INSTALL/server.crt" "$INSTALL/server.key" 2>>"$WORK/peers.log" &
  CENTRAL_PID=$!; PEER_PIDS+=("$CENTRAL_PID")
}
start_broker() {
  python3 "$PEERS_PY" broker "$BROKER_IP" 12000 "$WORK/broker.count" 2>>"$WORK/peers.log" &
  BROKER_PID=$!; PEER_PIDS+=("$BROKER_PID")
}
start_web() {
  python3 "$PEERS_PY" web 127.0.0.1 "$WEB_PORT" "$WORK/web.count" 2>>"$WORK/peers.log" &
  WEB_PID=$!; PEER_PIDS+=("$WEB_PID")
}
# ser2net carries the last pseudo-terminal of tav-fieldsim to TCP.
start_netsp() {
  local pty yaml
  pty=$(readlink -f "$ROOT/dev/ttyBENCH$((PORTS - 1))")
  yaml="connection: &netsp#  accepter: tcp,127.0.0.1,$NETSP_PORT#  connector: serialdev,$pty,9600n81,local#  options:#    kickolduser: true"
  ser2net -n -u -P "$WORK/ser2net.pid" -Y "$yaml" >>"$WORK/peers.log" 2>&1 &
  NETSP_PID=$!; PEER_PIDS+=("$NETSP_PID")
}
start_peers() {
  touch "$WORK/central.count" "$WORK/broker.count" "$WORK/web.count"
  start_central; start_broker; start_web; start_netsp
}

events() { wc -l < "$WORK/$1.count"; }
# The daemon's anonymous memory (heap, stacks, SQLite's cache): what a leak
# grows. The resident figure also holds file pages of the libraries, which
# the kernel drops and reads again as it likes.
anon_kb() { awk '/^Anonymous:/ {print $2}' "/proc/$DAEMON_PID/smaps_rollup"; }
fds() { ls "/proc/$DAEMON_PID/fd" | wc -l; }
sample() {  # sample <label>
  printf '%8d  %-22s %10d %8d %6d\n' "$(( ($(now_ms) - SOAK_T0) / 1000 ))" "$1" "$(rss_kb)" "$(threads)" "$(fds)"
}

# The newest ":time" companion of a meter served through the network serial
# server (data id 2001 + the last port's first meter).
netsp_stamp() {
  (
    exec 3<>"/dev/tcp/$CACHE_IP/11211" || exit 0
    printf 'get %d_temp:time\r\n' $((2001 + PORTS - 1)) >&3
    timeout 2 sed -n '2{s/\r$//;p;q}' <&3
  ) 2>/dev/null || true
}

# Waits up to `seconds` for the peer's reconnection; prints after how long.
check_back() {  # check_back <peer> <seconds> <restored at, s> <events before>
  local peer=$1 limit=$2 at=$3 before=$4 ok=0 end=$(( $(date +%s) + $2 ))
  while [ "$(date +%s)" -lt "$end" ]; do
    case $peer in
      memcached) [ "$(count_cached)" -ge "$METERS" ] && ok=1 ;;
      central|broker|web) [ "$(events "$peer")" -gt "$before" ] && ok=1 ;;
      netsp) s=$(netsp_stamp); [ -n "$s" ] && [ "$s" -ge "$at" ] && ok=1 ;;
    esac
    [ "$ok" -eq 1 ] && break
    sleep 1
  done
  if [ "$ok" -eq 1 ]; then
    printf '          %-10s back after %d s\n' "$peer" $(( $(date +%s) - at ))
  else
    printf '          %-10s NOT back within %d s\n' "$peer" "$limit"
    SOAK_MISSED+=("$peer")
  fi
}

soak() {  # soak <minutes>
  local minutes=$1 peer share down up before at
  local peers=(memcached central broker web netsp)
  share=$(( minutes * 60 / ${#peers[@]} ))
  down=$(( share / 4 )); [ "$down" -gt 120 ] && down=120; [ "$down" -lt 10 ] && down=10
  # The network serial sessions are looked after once a minute: give every
  # peer time for that.
  up=$(( share - down )); [ "$up" -lt 75 ] && up=75
  SOAK_MISSED=()
  SOAK_T0=$(now_ms)
  echo "soak for $minutes min: each peer dropped for $down s, then $up s to come back"
  # Anonymous memory every 5 s, for the verdict.
  (
    while kill -0 "$DAEMON_PID" 2>/dev/null; do
      printf '%d %d\n' "$(( ($(now_ms) - SOAK_T0) / 1000 ))" "$(anon_kb)"
      sleep 5
    done
  ) > "$WORK/soak-memory" 2>/dev/null &
  PEER_PIDS+=("$!")
  printf '%8s  %-22s %10s %8s %6s\n' "t (s)" "" "RSS (KiB)" threads fds
  sample "start"
  local rss0 thr0 fd0
  rss0=$(rss_kb); thr0=$(threads); fd0=$(fds)
  for peer in "${peers[@]}"; do
    kill -0 "$DAEMON_PID" 2>/dev/null || { echo "the daemon ended"; tail -20 "$LOG"; exit 1; }
    before=0
    case $peer in
      memcached) stop "$MEMCACHED_PID" ;;
      central) stop "$CENTRAL_PID"; before=$(events central) ;;
      broker) stop "$BROKER_PID" ;;
      web) stop "$WEB_PID" ;;
      netsp) stop "$NETSP_PID" ;;
    esac
    sleep "$down"
    sample "$peer away"
    [ "$peer" != central ] && [ "$peer" != netsp ] && [ "$peer" != memcached ] && before=$(events "$peer")
    at=$(date +%s)
    case $peer in
      memcached) start_memcached ;;
      central) start_central ;;
      broker)
        start_broker
        # The broker is asked when the central link is made: drop the link.
        stop "$CENTRAL_PID"; sleep 1; start_central ;;
      web) start_web ;;
      netsp) start_netsp ;;
    esac
    check_back "$peer" "$up" "$at" "$before"
    local rest=$(( at + up - $(date +%s) ))
    [ "$rest" -gt 0 ] && sleep "$rest"
    sample "$peer restored"
  done
  local rss1 thr1 fd1
  rss1=$(rss_kb); thr1=$(threads); fd1=$(fds)
  echo "events seen: central server handshakes $(events central), broker datagrams $(events broker), web notices $(events web)"
  echo "start to end: RSS ${rss0} -> ${rss1} KiB, threads ${thr0} -> ${thr1}, descriptors ${fd0} -> ${fd1}"
  # Memory that levels off (caches filling, the allocator settling, a
  # reconnection's buffers) is told from memory that keeps growing by the
  # highest anonymous figure of each third of the run: once things have
  # levelled off the last third stands no higher than the middle one, give
  # or take a few pages of the allocator (96 KiB, whatever the length of the
  # run: what has levelled off does not rise with time); a leak raises every
  # third by as much as the one before (SQLite's cache filling with a
  # growing table did, by about 150 KiB a third in `--soak 5` at four times
  # the alert rate).
  local verdict growing=0
  verdict=$(awk -v end="$(( ($(now_ms) - SOAK_T0) / 1000 ))" -v slack=96 '
    { third = int(3 * $1 / (end + 1)); if ($2 > top[third]) top[third] = $2 }
    END {
      rise = top[2] - top[1]
      printf "anonymous memory, highest of each third: %d, %d, %d KiB; last third %+d KiB", top[0], top[1], top[2], rise
      printf " (middle third %+d KiB)", top[1] - top[0]
      if (rise <= slack) printf " (levels off)\n"
      else printf " (still growing, about %d KiB an hour)\n", rise * 3 * 3600 / (end + 1)
      exit rise > slack
    }' "$WORK/soak-memory") || growing=1
  echo "$verdict"
  # Flat: threads as at the start; descriptors within 3 of it (a notice or
  # a reconnection in flight, one more cache connection when callers met);
  # anonymous memory levelled off.
  if [ "$thr1" -le "$thr0" ] && [ "$fd1" -le $(( fd0 + 3 )) ] && [ "$growing" -eq 0 ] &&
     [ "${#SOAK_MISSED[@]}" -eq 0 ]; then
    echo "soak: flat, every peer reconnected"
  else
    echo "soak: NOT flat or a peer not reconnected (${SOAK_MISSED[*]:-})"
    return 1
  fi
}
