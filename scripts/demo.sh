#!/usr/bin/env bash
# Plays one whole match on this machine, "kavex play" with two of the starter
# teams of bots/ (the C++ example team on both sides unless HOME_TEAM or
# AWAY_TEAM say otherwise), recorded to records/demo-<timestamp>.kavex. Prints the goals,
# the final score and why the match ended, then stops everything.
#
# By default the match is shown in the browser: the viewer's address is
# printed before the match starts (http://localhost:8080, or HTTP_PORT), and
# the match plays at a pace a person can follow (50 ms turns, about five
# minutes). The server keeps serving until the viewer has shown the final
# scoreboard, then a little longer (DEMO_LINGER seconds, default 20).
#
#   scripts/demo.sh                   (after a build into build/)
#   DEMO_FAST=1 scripts/demo.sh       the fast headless run (rush mode, about a minute)
#   BUILD=out GRPC_PORT=5050 HTTP_PORT=8081 scripts/demo.sh
#   HOME_TEAM=python AWAY_TEAM=node scripts/demo.sh      each of cpp (default), python, node
#
# Any gRPC client can watch as well: the Broadcast service streams every
# event of the match, e.g.
#   grpcurl -plaintext -d '{"uuid":"me"}' localhost:5000 kavex.Broadcast/OnEvent
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
GRPC_PORT=${GRPC_PORT:-5000}
HTTP_PORT=${HTTP_PORT:-8080}
DEMO_FAST=${DEMO_FAST:-0}
DEMO_START_DELAY=${DEMO_START_DELAY:-5}
DEMO_LINGER=${DEMO_LINGER:-20}
LISTENING=${LISTENING:-}
HOME_TEAM=${HOME_TEAM:-cpp}
AWAY_TEAM=${AWAY_TEAM:-cpp}
BIN=$BUILD/bin

# The command of a starter team, in the array `team`.
team_command() {
  case $1 in
    cpp) team=("$BIN/example_team") ;;
    python) team=(/usr/bin/python3 bots/python/team.py) ;;
    node) team=(node bots/node/team.js) ;;
    *)
      echo "demo: unknown team '$1': HOME_TEAM and AWAY_TEAM are cpp, python or node" >&2
      exit 2
      ;;
  esac
}
team_command "$HOME_TEAM"
home_command=("${team[@]}")
team_command "$AWAY_TEAM"
away_command=("${team[@]}")
if [[ ($HOME_TEAM == python || $AWAY_TEAM == python) && ! -f bots/python/server_pb2.py ]]; then
  echo "demo: the Python team's messages are missing; build them first (ninja -C $BUILD kavex_bot_python)" >&2
  exit 1
fi
if [[ ($HOME_TEAM == node || $AWAY_TEAM == node) && ! -d bots/node/node_modules ]]; then
  echo "demo: the Node.js team's packages are missing; build them first (ninja -C $BUILD kavex_bot_node)" >&2
  exit 1
fi
for program in kavex example_team example_watcher; do
  if [[ ! -x $BIN/$program ]]; then
    echo "demo: $BIN/$program is missing; build it first (ninja -C $BUILD kavex example_team example_watcher)" >&2
    exit 1
  fi
done

# Team names and colours for the viewer, unless given.
export HOME_TEAM_NAME=${HOME_TEAM_NAME:-Foxes} AWAY_TEAM_NAME=${AWAY_TEAM_NAME:-Herons}
if [[ -z ${HOME_TEAM_PRI_COLOR:-}${HOME_TEAM_SEC_COLOR:-} ]]; then
  export HOME_TEAM_PRI_COLOR='#D62828' HOME_TEAM_SEC_COLOR='#FFFFFF'
fi
if [[ -z ${AWAY_TEAM_PRI_COLOR:-}${AWAY_TEAM_SEC_COLOR:-} ]]; then
  export AWAY_TEAM_PRI_COLOR='#1F7A8C' AWAY_TEAM_SEC_COLOR='#E1F4F3'
fi

mkdir -p records
stamp=$(date +%Y%m%d-%H%M%S)
record=records/demo-$stamp.kavex
server_log=records/demo-$stamp.server.log
team_log=records/demo-$stamp.team.log
away_log=records/demo-$stamp.away-team.log
address=localhost:$GRPC_PORT

server_pid=""
team_pid=""
away_pid=""
watcher_pid=""
follower_pid=""
cleanup() {
  for pid in $follower_pid $watcher_pid $team_pid $away_pid; do
    kill "$pid" 2>/dev/null || true
  done
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ $DEMO_FAST == 1 ]]; then
  LISTENING=${LISTENING:-20ms}
  echo "demo: starting the match server on $address (headless, rush mode, listening at most $LISTENING per turn)"
  "$BIN/kavex" play --headless --grpc-port "$GRPC_PORT" --timer-mode rush --listening-duration "$LISTENING" \
    --get-ready-duration 10ms --waiting-duration 1m --knockout-time-limit 10m --record-path "$record" 2>"$server_log" &
  server_pid=$!
else
  LISTENING=${LISTENING:-50ms}
  "$BIN/kavex" play --grpc-port "$GRPC_PORT" --http-port "$HTTP_PORT" --listening-duration "$LISTENING" \
    --waiting-duration 2m --knockout-time-limit 10m --record-path "$record" 2>"$server_log" &
  server_pid=$!
  # The page answers once the viewer is up.
  for _ in $(seq 1 100); do
    if curl -fs -o /dev/null "http://localhost:$HTTP_PORT/"; then break; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "demo: the server did not start; its log: $server_log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo
  echo "    Watch the match in your browser:  http://localhost:$HTTP_PORT"
  echo
  echo "demo: $HOME_TEAM_NAME (home) against $AWAY_TEAM_NAME (away), $LISTENING turns, about five minutes;"
  echo "demo: the match starts in $DEMO_START_DELAY s"
  # A stream like a browser's: it tells when the viewer has shown the end.
  curl -sN "http://localhost:$HTTP_PORT/game-state/local/demo-follower" 2>/dev/null |
    grep -m1 -q '^event: *game_over' &
  follower_pid=$!
  sleep "$DEMO_START_DELAY"
fi

# The watcher waits for the server, then prints the goals and the result.
"$BIN/example_watcher" --server "$address" --wait 30 &
watcher_pid=$!

if [[ $HOME_TEAM == cpp && $AWAY_TEAM == cpp ]]; then
  echo "demo: the C++ example team plays both sides (logs in $team_log)"
  "$BIN/example_team" --server "$address" --side both 2>"$team_log" &
  team_pid=$!
else
  echo "demo: the $HOME_TEAM team plays home (logs in $team_log), the $AWAY_TEAM team away (logs in $away_log)"
  "${home_command[@]}" --server "$address" --side home 2>"$team_log" &
  team_pid=$!
  "${away_command[@]}" --server "$address" --side away 2>"$away_log" &
  away_pid=$!
fi

status=0
wait "$watcher_pid" || status=$?
watcher_pid=""
if [[ $status -ne 0 ]]; then
  echo "demo: the watcher did not see the end of the match (status $status); server log: $server_log" >&2
fi

if [[ -n $follower_pid && $status -eq 0 ]]; then
  # The viewer follows the match with a delay (a pause after every goal).
  echo "demo: waiting for the viewer to show the end of the match (Ctrl-C to stop now)"
  for _ in $(seq 1 600); do
    kill -0 "$follower_pid" 2>/dev/null || break
    sleep 0.5
  done
  sleep "$DEMO_LINGER"
fi

# The match is over: stop the server (the players leave with it).
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
wait "$team_pid" || true
team_pid=""
if [[ -n $away_pid ]]; then
  wait "$away_pid" || true
  away_pid=""
fi

echo "demo: match recorded in $record"
exit "$status"
