#!/usr/bin/env bash
# The bot client kit as another project sees it: installed from the build
# under a temporary prefix, found by a CMake project outside the tree (a copy
# of bots/cpp) with find_package(KavexBot), and by pkg-config. The copy's
# team then plays 300 turns of a rush match on the real program, all 22
# players.
#
#   tests/kit_install_test.sh <build dir> <source dir> <kavex binary>
set -euo pipefail
build=$(realpath "$1")
source_dir=$(realpath "$2")
kavex=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/kavex-kit-XXXXXX")
server_pid=""
team_pid=""
cleanup() {
  for pid in $team_pid $server_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $team_pid $server_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# What is installed: the kit's header, library, CMake package and .pc file.
for f in include/kavex/botclient.h lib/libkavexbot.a lib/cmake/KavexBot/KavexBotConfig.cmake \
  lib/pkgconfig/kavex-botclient.pc; do
  [[ -f $prefix/$f ]] || fail "$f is not installed"
done

# The public headers include each other, the standard library, gRPC,
# protobuf and Abseil only: every quoted include is one of the installed
# headers, and nothing comes from the server's modules.
while IFS= read -r header; do
  while IFS= read -r included; do
    [[ -f $prefix/include/kavex/$included ]] || fail "$header includes \"$included\", which is not installed"
    case $included in
      botclient/* | base/context.h | base/error.h | base/format.h | base/signal.h | physics.pb.h | server.pb.h | \
        server.grpc.pb.h) ;;
      *) fail "$header includes \"$included\", outside the kit" ;;
    esac
  done < <(sed -n 's/^#include "\(.*\)"/\1/p' "$header")
  while IFS= read -r included; do
    case $included in
      grpcpp/* | google/protobuf/* | absl/*) ;;
      */* | *.h | *.hpp) fail "$header includes <$included>, which the kit does not depend on" ;;
    esac
  done < <(sed -n 's/^#include <\(.*\)>/\1/p' "$header")
done < <(find "$prefix/include/kavex" -name '*.h' ! -name '*.pb.h')

# A copy of the example team, outside the tree, on the installed kit.
cp -r "$source_dir/bots/cpp" "$work/team"
cmake -S "$work/team" -B "$work/team-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  fail "the copy of the example team does not configure"
}
if grep -q -- "-I$source_dir" "$work/team-build/build.ninja"; then fail "the copy's build reads the source tree"; fi
cmake --build "$work/team-build" -j 2 >"$work/build.log" 2>&1 || {
  tail -50 "$work/build.log"
  fail "the copy of the example team does not build"
}

# pkg-config finds the kit too.
cat >"$work/pc.cc" <<'EOF'
#include <kavex/botclient.h>
int main() {
  kavex::botclient::Config config;
  config.GRPCAddress = "localhost:1";
  return kavex::botclient::NewClient(config, kavex::botclient::DiscardLogger()).ok() ? 1 : 0;
}
EOF
# shellcheck disable=SC2046
c++ -o "$work/pc" "$work/pc.cc" $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs kavex-botclient) ||
  fail "a program built with pkg-config's flags does not build"

# The copy plays: 22 players on their own connections, a rush match, stopped
# once 300 turns are played (the server logs every order set it queues).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
KAVEX_TURN_STATS=$work/turns "$kavex" play --headless --grpc-port "$port" --timer-mode rush \
  --listening-duration 1s --get-ready-duration 10ms --waiting-duration 1m 2>"$work/server.log" &
server_pid=$!
"$work/team-build/example_team" --server "localhost:$port" --side both 2>"$work/team.log" &
team_pid=$!
for _ in $(seq 1 1200); do
  (($(grep -c "got to turn's order" "$work/server.log") >= 22 * 300)) && break
  kill -0 "$team_pid" 2>/dev/null || fail "the team ended early: $(tail -5 "$work/team.log")"
  sleep 0.5
done
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
wait "$team_pid" || true
team_pid=""

[[ -f $work/turns ]] || fail "the server wrote no turn stats"
turns=$(awk 'NR > 2 && $4 == 22' "$work/turns" | wc -l)
echo "the copy of the example team played $turns turns with 22 order sets"
((turns >= 250)) || fail "only $turns turns with all 22 order sets: $(awk 'NR > 2 && $4 < 22' "$work/turns" | head -5)"
