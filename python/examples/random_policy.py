#!/usr/bin/python3
"""A training loop with a random policy: 22 random move orders a step.

    /usr/bin/python3 python/examples/random_policy.py --steps 2000 --envs 2

Prints the steps per second; with --json also one JSON line of figures.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import numpy as np  # noqa: E402

from kavex_gym import KavexEnv, KavexVectorEnv  # noqa: E402


def random_actions(rng, n):
    actions = np.empty((n, 22, 3))
    actions[..., :2] = rng.uniform(-1, 1, size=(n, 22, 2))
    actions[..., 2] = rng.uniform(0, 1, size=(n, 22))
    return actions


def server_cpu_seconds(env):
    """User + system CPU time of the environment's own server processes."""
    total = 0.0
    for e in getattr(env, "envs", [env]):
        pid = e._server.pid() if e._server else None
        if pid is None:
            continue
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=1000, help="steps per environment")
    parser.add_argument("--envs", type=int, default=1, help="environments side by side")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON line too")
    args = parser.parse_args()

    rng = np.random.default_rng(0)
    vector = args.envs > 1
    env = KavexVectorEnv(args.envs) if vector else KavexEnv()
    try:
        env.reset(seed=0)
        latencies = []
        total_reward = 0.0
        episodes = 0
        cpu_before = server_cpu_seconds(env)
        started = time.perf_counter()
        for _ in range(args.steps):
            actions = random_actions(rng, args.envs)
            t = time.perf_counter()
            if vector:
                _, rewards, terminated, truncated, _ = env.step(list(actions))
                total_reward += float(rewards.sum())
                episodes += int(terminated.sum() + truncated.sum())
            else:
                _, reward, terminated, truncated, _ = env.step(actions[0])
                total_reward += reward
                if terminated or truncated:
                    episodes += 1
                    env.reset()
            latencies.append(time.perf_counter() - t)
        elapsed = time.perf_counter() - started
        server_cpu = server_cpu_seconds(env) - cpu_before
    finally:
        env.close()

    steps = args.steps * args.envs
    lat = np.array(latencies) * 1e6
    figures = {"envs": args.envs, "steps": steps, "seconds": elapsed, "steps_per_second": steps / elapsed,
               "step_p50_us": float(np.percentile(lat, 50)), "step_p99_us": float(np.percentile(lat, 99)),
               "server_cpu_us_per_step": server_cpu * 1e6 / steps, "episodes_ended": episodes,
               "reward": total_reward}
    print("%d environment(s): %d steps in %.2f s: %.0f steps per second (step p50 %.0f us, p99 %.0f us, "
          "server CPU %.0f us per step)" % (args.envs, steps, elapsed, figures["steps_per_second"],
                                            figures["step_p50_us"], figures["step_p99_us"],
                                            figures["server_cpu_us_per_step"]))
    if args.json:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
