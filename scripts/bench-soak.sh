# Sourced by bench-daemon.sh for its soak run (--soak minutes): the peers
# of the daemon, each dropped and restored in turn, and the daemon's
# memory, threads and descriptors sampled throughout. Uses the
# installation and the process ids of bench-daemon.sh.
#
# The run is made of rounds of about 15 minutes (a shorter run is one
# round). In each round every peer (memcached, the central server, the
# broker, the web service, the network serial server) is dropped for a
# quarter of its share of the round and restored for the rest, at least
# 75 s, and its reconnection is checked.
#
# The verdict names every reason it fails, each on a line of its own:
#   - threads: the threads made at start-up (every thread without one of
#     the pool names below) are as many at the end as at the start. The
#     pools that start threads on demand and end them when idle may vary
#     within their bound: "alert-notice" (the alert notices, 4),
#     "rpc-conn" (one per RPC caller, 64), "bridge-writer" (one per TCP
#     bridge client; the benchmark configures no bridge, so 0). Their
#     highest number over the run is held to the bound.
#   - descriptors: those of the daemon's own (files, terminals, listening
#     sockets, ...) are no more at the end than at the start. Connections
#     to the peers come and go as the peers do, and are held to what the
#     daemon keeps of each: memcached one per thread that may call it at
#     once (at most the threads made at start-up), the central server and
#     the network serial server one each, the web service one per notice
#     worker.
#   - peers: every peer came back within its share of the round.
#   - memory: the daemon's anonymous memory (heap, thread stacks, SQLite's
#     cache, pages the libraries wrote), sampled every 5 s. The first round
#     is left out: caches fill, each peer's first loss and return makes its
#     buffers, the allocator settles. Over the rest of the run the
#     least-squares slope, in KiB an hour, is growth when it passes
#     GROWTH_LIMIT. The limit is a rate, whatever the length of the run:
#     what has levelled off has a slope near zero however long one
#     watches, and a leak keeps its rate. A judged part shorter than
#     JUDGE_MINUTES cannot tell one from the other (a few pages the
#     allocator takes once weigh too much in a short line): the verdict
#     then says it cannot tell yet, and the run does not pass.
# "start" and "end" are the lowest figures of the first and the last
# minute, so a notice or a reconnection in flight at one sample is not
# taken for one that stays. Exit status: 0 flat, 1 a reason named, 2 too
# short to judge memory and nothing else wrong. SOAK_RECORD=<file> keeps
# the record (one line every 5 s: seconds, anonymous KiB, the threads made
# at start-up, those of each pool, the daemon's own descriptors, its
# connections to memcached, the central server, the web service and the
# network serial server).

CENTRAL_PID=""
BROKER_PID=""
WEB_PID=""
NETSP_PID=""
PEERS_PY="$(dirname "$0")/bench-peers.py"
ROUND_MINUTES=15
JUDGE_MINUTES=40
GROWTH_LIMIT=${GROWTH_LIMIT:-24}  # KiB an hour
# On-demand thread pools by thread name, and their bounds.
POOL_NAMES="alert-notice rpc-conn bridge-writer"
POOL_BOUNDS="4 64 0"
NOTICE_WORKERS=4
NETWORK_SERIAL_PORTS=1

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
# start_netsp [fatal]: with "fatal", a ser2net that does not listen ends the run.
start_netsp() {
  local pty yaml
  pty=$(readlink -f "$ROOT/dev/ttyBENCH$((PORTS - 1))")
  yaml="connection: &netsp#  accepter: tcp,127.0.0.1,$NETSP_PORT#  connector: serialdev,$pty,9600n81,local#  options:#    kickolduser: true"
  ser2net -n -u -P "$WORK/ser2net.pid" -Y "$yaml" >"$WORK/ser2net.log" 2>&1 &
  NETSP_PID=$!; PEER_PIDS+=("$NETSP_PID")
  netsp_listening && return 0
  netsp_failed
  [ "${1:-}" = fatal ] && exit 1
  return 0
}
# ser2net runs on when it cannot make its listener, so its listening socket
# is looked for (a test connection would take the port from the daemon:
# kickolduser).
netsp_listening() {
  local address _
  address=$(printf '0100007F:%04X' "$NETSP_PORT")
  for _ in $(seq 50); do
    awk -v a="$address" '$2 == a && $4 == "0A" {found = 1} END {exit !found}' /proc/net/tcp && return 0
    kill -0 "$NETSP_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
netsp_failed() {
  echo "ser2net does not listen on 127.0.0.1:$NETSP_PORT; it said:"
  sed 's/^/    /' "$WORK/ser2net.log"
  if grep -q "Unable to find a valid name" "$WORK/ser2net.log"; then
    echo "  ser2net looks its address up with AI_ADDRCONFIG, which finds no IPv4 address"
    echo "  at all on a host whose only one is 127.0.0.1. Give the loopback interface a"
    echo "  second address for the run (as root): ip addr add 127.0.0.2/32 dev lo"
    echo "  (afterwards: ip addr del 127.0.0.2/32 dev lo)."
  fi
}
start_peers() {
  touch "$WORK/central.count" "$WORK/broker.count" "$WORK/web.count"
  start_central; start_broker; start_web; start_netsp fatal
}

events() { wc -l < "$WORK/$1.count"; }
# The daemon's anonymous memory (heap, stacks, SQLite's cache): what a leak
# grows. The resident figure also holds file pages of the libraries, which
# the kernel drops and reads again as it likes.
anon_kb() { awk '/^Anonymous:/ {print $2}' "/proc/$DAEMON_PID/smaps_rollup"; }
# The threads made at start-up, then those of each pool of POOL_NAMES.
thread_census() {
  cat "/proc/$DAEMON_PID/task/"*/comm 2>/dev/null |
    awk -v pools="$POOL_NAMES" '
      BEGIN { n = split(pools, name, " "); for (i = 1; i <= n; i++) count[name[i]] = 0 }
      ($0 in count) { count[$0]++; next }
      { fixed++ }
      END { printf "%d", fixed; for (i = 1; i <= n; i++) printf " %d", count[name[i]]; printf "\n" }'
}
# The daemon's own descriptors, then its connections to memcached, the
# central server, the web service and the network serial server (told by
# the peer's port in the daemon's TCP tables).
fd_census() {
  find "/proc/$DAEMON_PID/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null |
    awk -v ports="$(printf '%04X ' 11211 "$CENTRAL_PORT" "$WEB_PORT" "$NETSP_PORT")" '
      BEGIN { n = split(ports, port, " ") }
      FILENAME != "-" {
        if (FNR > 1) { split($3, remote, ":"); peer_of["socket:[" $10 "]"] = remote[2] }
        next
      }
      {
        p = ($0 in peer_of) ? peer_of[$0] : ""
        for (i = 1; i <= n; i++) if (p == port[i]) { count[i]++; next }
        own++
      }
      END { printf "%d", own; for (i = 1; i <= n; i++) printf " %d", count[i] + 0; printf "\n" }
    ' "/proc/$DAEMON_PID/net/tcp" "/proc/$DAEMON_PID/net/tcp6" -
}
soak_seconds() { echo $(( ($(now_ms) - SOAK_T0) / 1000 )); }
# One line of the soak record: t, anonymous KiB, thread census, descriptor census.
record() { echo "$(soak_seconds) $(anon_kb) $(thread_census) $(fd_census)"; }
sample() {  # sample <label>
  local t anon fixed notice rpc bridge own mc central web netsp
  read -r t anon fixed notice rpc bridge own mc central web netsp <<<"$(record)"
  printf '%8d  %-22s %9d %9d %5d+%-3d %5d+%-3d\n' "$t" "$1" "$(rss_kb)" "$anon" \
    "$fixed" $((notice + rpc + bridge)) "$own" $((mc + central + web + netsp))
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
    SOAK_MISSED+=("$peer not reconnected within $limit s (round $ROUND)")
  fi
}

# One drop and restore of every peer.
soak_round() {  # soak_round <down s> <up s>
  local down=$1 up=$2 peer before at rest
  for peer in memcached central broker web netsp; do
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
    rest=$(( at + up - $(date +%s) ))
    [ "$rest" -gt 0 ] && sleep "$rest"
    sample "$peer restored"
  done
}

# The verdict over the soak record; prints its figures and every failing
# reason, one a line, each starting with "- ".
judge() {  # judge <record file> <end of the first round, s>
  awk -v judged_from="$2" -v judge_min="$JUDGE_MINUTES" -v limit="$GROWTH_LIMIT" \
      -v pools="$POOL_NAMES" -v bounds="$POOL_BOUNDS" \
      -v notice_workers="$NOTICE_WORKERS" -v netsp_ports="$NETWORK_SERIAL_PORTS" '
    function low(a, b) { return a == "" || b < a ? b : a }
    function slope(from, to,   i, n, st, sa, stt, sta, d) {
      n = st = sa = stt = sta = 0
      for (i = 1; i <= rows; i++) {
        if (t[i] < from || t[i] > to) continue
        n++; st += t[i] - from; sa += anon[i]; stt += (t[i] - from) ^ 2; sta += (t[i] - from) * anon[i]
      }
      d = n * stt - st * st
      return d > 0 ? (n * sta - st * sa) / d * 3600 : 0
    }
    {
      rows++; t[rows] = $1; anon[rows] = $2
      for (i = 3; i <= NF; i++) v[rows, i] = $i
      fields = NF
    }
    END {
      np = split(pools, pool, " "); split(bounds, bound, " ")
      last = t[rows]
      # Fields: 3 start-up threads, 4.. pools, then own descriptors and the four peers.
      own_f = 4 + np
      for (r = 1; r <= rows; r++) {
        for (i = 3; i <= fields; i++) {
          if (t[r] < 60) start[i] = low(start[i], v[r, i])
          if (t[r] >= last - 60) end_[i] = low(end_[i], v[r, i])
          if (v[r, i] > high[i]) high[i] = v[r, i]
        }
        third = int(3 * t[r] / (last + 1)); if (anon[r] > top[third]) top[third] = anon[r]
      }
      printf "threads made at start-up: %d -> %d; on demand, the most at once:", start[3], end_[3]
      for (p = 1; p <= np; p++) printf " %s %d (bound %d)%s", pool[p], high[3 + p], bound[p], p < np ? "," : "\n"
      printf "descriptors of its own: %d -> %d; connections at the end: memcached %d, central server %d, web service %d, network serial server %d\n", \
        start[own_f], end_[own_f], end_[own_f + 1], end_[own_f + 2], end_[own_f + 3], end_[own_f + 4]
      printf "anonymous memory, highest of each third: %d, %d, %d KiB\n", top[0], top[1], top[2]
      judged = last - judged_from
      if (judged >= 120) {
        rate = slope(judged_from, last)
        half = judged_from + judged / 2
        printf "anonymous memory after the first round (%d min): %+.0f KiB an hour (first half %+.0f, second half %+.0f; growth above %d)\n", \
          judged / 60, rate, slope(judged_from, half), slope(half, last), limit
      }

      if (end_[3] != start[3])
        reasons = reasons sprintf("- threads made at start-up %d -> %d\n", start[3], end_[3])
      for (p = 1; p <= np; p++)
        if (high[3 + p] > bound[p])
          reasons = reasons sprintf("- %s threads up to %d, above their bound of %d\n", pool[p], high[3 + p], bound[p])
      if (end_[own_f] > start[own_f])
        reasons = reasons sprintf("- descriptors of its own %d -> %d\n", start[own_f], end_[own_f])
      split("memcached|central server|web service|network serial server", peer, "|")
      peer_bound[1] = end_[3]; peer_bound[2] = 1; peer_bound[3] = notice_workers; peer_bound[4] = netsp_ports
      for (p = 1; p <= 4; p++)
        if (end_[own_f + p] > peer_bound[p])
          reasons = reasons sprintf("- %d connections to the %s at the end, above the %d it keeps\n", end_[own_f + p], peer[p], peer_bound[p])
      if (judged >= judge_min * 60 && rate > limit)
        reasons = reasons sprintf("- anonymous memory grows about %.0f KiB an hour (over the %d min after the first round)\n", rate, judged / 60)
      printf "%s", reasons
      if (judged < judge_min * 60) {
        printf "? memory judged over %d min after the first round; at least %d are needed\n", judged / 60, judge_min
        exit (reasons == "" ? 2 : 1)
      }
      exit (reasons == "" ? 0 : 1)
    }' "$1"
}

soak() {  # soak <minutes>
  local minutes=$1 rounds share down up round_one_end verdict status
  local record_file=${SOAK_RECORD:-$WORK/soak-record}
  rounds=$(( (minutes + ROUND_MINUTES / 2) / ROUND_MINUTES )); [ "$rounds" -lt 1 ] && rounds=1
  share=$(( minutes * 60 / rounds / 5 ))
  down=$(( share / 4 )); [ "$down" -gt 120 ] && down=120; [ "$down" -lt 10 ] && down=10
  # The network serial sessions are looked after once a minute: give every
  # peer time for that.
  up=$(( share - down )); [ "$up" -lt 75 ] && up=75
  SOAK_MISSED=()
  SOAK_T0=$(now_ms)
  echo "soak for $minutes min: $rounds round(s), in each every peer dropped for $down s, then $up s to come back"
  # The record every 5 s, for the verdict.
  (
    while kill -0 "$DAEMON_PID" 2>/dev/null; do
      record
      sleep 5
    done
  ) > "$record_file" 2>/dev/null &
  PEER_PIDS+=("$!")
  echo "threads: made at start-up + on demand; descriptors: the daemon's own + connections to its peers"
  printf '%8s  %-22s %9s %9s %9s %9s\n' "t (s)" "" "RSS KiB" "anon KiB" threads fds
  sample "start"
  local rss0 rss1
  rss0=$(rss_kb)
  for ROUND in $(seq "$rounds"); do
    [ "$rounds" -gt 1 ] && echo "round $ROUND of $rounds"
    soak_round "$down" "$up"
    [ "$ROUND" -eq 1 ] && round_one_end=$(soak_seconds)
  done
  sleep 5  # the last record
  rss1=$(rss_kb)
  echo "events seen: central server handshakes $(events central), broker datagrams $(events broker), web notices $(events web)"
  echo "resident memory ${rss0} -> ${rss1} KiB (mostly pages of the libraries' files)"
  status=0
  verdict=$(judge "$record_file" "$round_one_end") || status=$?
  local missed
  for missed in "${SOAK_MISSED[@]}"; do verdict="$verdict"$'\n'"- $missed"; status=1; done
  echo "$verdict" | grep -v '^[-?] '
  if [ "$status" -eq 0 ]; then
    echo "soak: flat, every peer reconnected"
  elif [ "$status" -eq 2 ]; then
    echo "soak: cannot tell yet whether memory levels off; nothing else failed"
    echo "$verdict" | grep '^? ' | sed 's/^? /  /'
  else
    echo "soak: NOT flat:"
    echo "$verdict" | grep '^[-?] ' | sed 's/^[-?] /  /'
  fi
  return "$status"
}
