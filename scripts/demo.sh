#!/usr/bin/env bash
# Plays one whole match on this machine: "kavex play" with the example team
# on both sides, recorded to records/demo-<timestamp>.kavex. Prints the goals,
# the final score and why the match ended, then stops everything.
#
#   scripts/demo.sh            (after a build into build/)
#   BUILD=out GRPC_PORT=5050 scripts/demo.sh
#
# While it runs, any gRPC client can watch: the Broadcast service streams
# every event of the match, e.g.
#   grpcurl -plaintext -d '{"uuid":"me"}' localhost:5000 kavex.Broadcast/OnEvent
set -euo pipefail

cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
GRPC_PORT=${GRPC_PORT:-5000}
LISTENING=${LISTENING:-20ms}
BIN=$BUILD/bin
for program in kavex example_team example_watcher; do
  if [[ ! -x $BIN/$program ]]; then
    echo "demo: $BIN/$program is missing; build it first (ninja -C $BUILD kavex example_team example_watcher)" >&2
    exit 1
  fi
done

mkdir -p records
stamp=$(date +%Y%m%d-%H%M%S)
record=records/demo-$stamp.kavex
server_log=records/demo-$stamp.server.log
team_log=records/demo-$stamp.team.log
address=localhost:$GRPC_PORT

server_pid=""
team_pid=""
watcher_pid=""
cleanup() {
  for pid in $watcher_pid $team_pid; do
    kill "$pid" 2>/dev/null || true
  done
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "demo: starting the match server on $address (rush mode, listening at most $LISTENING per turn)"
"$BIN/kavex" play --headless --grpc-port "$GRPC_PORT" --timer-mode rush --listening-duration "$LISTENING" \
  --get-ready-duration 10ms --waiting-duration 1m --knockout-time-limit 10m --record-path "$record" 2>"$server_log" &
server_pid=$!

# The watcher waits for the server, then prints the goals and the result.
"$BIN/example_watcher" --server "$address" --wait 30 &
watcher_pid=$!

echo "demo: the example team plays both sides (logs in $team_log)"
"$BIN/example_team" --server "$address" --side both 2>"$team_log" &
team_pid=$!

status=0
wait "$watcher_pid" || status=$?
watcher_pid=""
if [[ $status -ne 0 ]]; then
  echo "demo: the watcher did not see the end of the match (status $status); server log: $server_log" >&2
fi

# The match is over: stop the server (the players leave with it).
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
wait "$team_pid" || true
team_pid=""

echo "demo: match recorded in $record"
exit "$status"
