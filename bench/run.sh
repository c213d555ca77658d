#!/usr/bin/env bash
# Runs the performance baseline on an already built tree and prints its table:
#   bash bench/run.sh <build dir>      (make bench builds, then calls this)
# then the web viewer, browser viewer, gym and league benchmarks.
# KAVEX_BENCH_RUNS (default 3) full matches and as many floor runs;
# KAVEX_BENCH_REPETITIONS (default 3) repetitions of each microbenchmark.
# Last, the replay of the longest record the demo made (records/demo-*.kavex,
# or the file named by KAVEX_REPLAY_RECORD), then seeking in it; without one
# the demo plays first.
set -euo pipefail
build="${1:-build}"
bin="$build/bin"
for program in kavex floor_server match_bench referee_bench record_bench broadcast_bench snapshot_bench viewer_bench replay_bench replay_seek_bench; do
  if [[ ! -x "$bin/$program" ]]; then
    echo "bench/run.sh: $bin/$program is missing: build the tree first (make bench)" >&2
    exit 1
  fi
done
# Each pair also plays the match with its metrics port scraped every second
# (the cost of the Prometheus metrics: both ratios are printed).
"$bin/match_bench" --bin-dir "$bin" --runs "${KAVEX_BENCH_RUNS:-3}" \
  --micro-repetitions "${KAVEX_BENCH_REPETITIONS:-3}" --scrape-metrics both
# The web viewer's cost: 100 browsers following a full match (KAVEX_VIEWER_BENCH_RUNS, default 1).
"$bin/viewer_bench" --bin-dir "$bin" --runs "${KAVEX_VIEWER_BENCH_RUNS:-1}" --browsers 100

# The browser viewer: bundle size and the time to handle and draw a frame in
# Chromium over a whole recorded match (needs node, the built viewer and
# chromium; skipped with a note otherwise).
if command -v node >/dev/null && [[ -f "$build/viewer-dist/js/bundle.js" && -x /usr/bin/chromium ]]; then
  node "$(dirname "$0")/../viewer/bench/frame-bench.mjs" "$build"
else
  echo "bench/run.sh: viewer benchmark skipped (needs node, $build/viewer-dist and /usr/bin/chromium)" >&2
fi

# The gym: steps per second through RLAssistant, from C++ and from Python
# (KAVEX_GYM_STEPS steps per environment, default 3000), with bots and in the
# direct mode, then the training example (KAVEX_GYM_TRAIN=0 skips it). The
# Python package is installed into a fresh virtual environment first.
if [[ -x "$bin/gym_bench" ]]; then
  python_dir="$(dirname "$0")/../python"
  venv="$build/python/bench-venv"
  rm -rf "$venv"
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  "$venv/bin/pip" install --quiet --no-build-isolation --no-index "$python_dir"
  train=()
  if [[ "${KAVEX_GYM_TRAIN:-1}" != 0 ]]; then train=(--train "$python_dir/examples/train.py"); fi
  "$bin/gym_bench" --bin-dir "$bin" --steps "${KAVEX_GYM_STEPS:-3000}" --envs 2 \
    --python-bin "$venv/bin/python" --python "$python_dir/examples/random_policy.py" "${train[@]}"
fi
# What a bot's language costs: each starter team (C++, Python, Node.js) with
# 11 players against 11 still C++ players, a whole rush match each
# (KAVEX_BOTS_BENCH_RUNS, default 1).
if [[ -x "$bin/bots_bench" ]]; then
  "$bin/bots_bench" --bin-dir "$bin" --source-dir "$(dirname "$0")/.." --python /usr/bin/python3 \
    --node "$(command -v node)" --runs "${KAVEX_BOTS_BENCH_RUNS:-1}"
fi
# The league runner: matches per hour with 1 and 2 matches at a time, the
# runner's own CPU per match, and the same league on a single-node Slurm
# cluster (six whole rush matches per run; skipped with a note without
# Slurm or root).
if [[ -x "$bin/league_bench" ]]; then
  "$bin/league_bench" --bin-dir "$bin"
fi
records="$(dirname "$0")/../records"
record="${KAVEX_REPLAY_RECORD:-$(ls -S "$records"/demo-*.kavex 2>/dev/null | head -n 1 || true)}"
if [[ -z $record ]]; then
  DEMO_FAST=1 BUILD="$build" bash "$(dirname "$0")/../scripts/demo.sh" >&2
  record="$(ls -S "$records"/demo-*.kavex | head -n 1)"
fi
"$bin/replay_bench" --bin-dir "$bin" --record "$record" --runs "${KAVEX_BENCH_RUNS:-3}"
# Studying that replay: the index build at start-up and seeks across the match.
"$bin/replay_seek_bench" --record "$record" --runs "${KAVEX_BENCH_RUNS:-3}"
