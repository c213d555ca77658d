#!/usr/bin/env python3
"""A training loop with a random policy, to measure the environment's speed:
every step each of the 22 players gets a random action of the layout
(kavex_gym.actions) in the full match.

    python random_policy.py --steps 2000 [--envs 2] [--direct] [--parallel] [--json]

--envs n steps n environments side by side (KavexVectorEnv), --parallel uses
the Parallel API (22 agents) instead, --direct the assistant's direct mode.
Prints the steps per second; with --json also one JSON line of figures.
Needs the installed package and the kavex program ($KAVEX_BINARY or PATH).
"""
import argparse
import json
import os
import time

import numpy as np

from kavex_gym import KavexEnv, KavexParallelEnv, KavexVectorEnv


def server_cpu_seconds(env):
    """User + system CPU time of the environment's own server processes."""
    total = 0.0
    for e in getattr(env, "envs", [env]):
        server = e._match._server
        pid = server.pid() if server else None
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
    parser.add_argument("--direct", action="store_true", help="the assistant's direct mode (no bots)")
    parser.add_argument("--parallel", action="store_true", help="the Parallel API with 22 agents")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON line too")
    args = parser.parse_args()

    if args.parallel:
        env = KavexParallelEnv(direct=args.direct)
        spaces = {agent: env.action_space(agent) for agent in env.possible_agents}
        for i, space in enumerate(spaces.values()):
            space.seed(i)
        policy = lambda _: {agent: space.sample() for agent, space in spaces.items()}  # noqa: E731
    elif args.envs > 1:
        env = KavexVectorEnv(args.envs, direct=args.direct)
        env.action_space.seed(0)
        policy = lambda _: env.action_space.sample()  # noqa: E731
    else:
        env = KavexEnv(direct=args.direct)
        env.action_space.seed(0)
        policy = lambda _: env.action_space.sample()  # noqa: E731
    try:
        obs = env.reset(seed=0)[0]
        latencies = []
        cpu_before = server_cpu_seconds(env)
        started = time.perf_counter()
        for _ in range(args.steps):
            action = policy(obs)
            t = time.perf_counter()
            obs = env.step(action)[0]
            latencies.append(time.perf_counter() - t)
        elapsed = time.perf_counter() - started
        server_cpu = server_cpu_seconds(env) - cpu_before
    finally:
        env.close()

    steps = args.steps * (1 if args.parallel else args.envs)
    lat = np.array(latencies) * 1e6
    figures = {"envs": args.envs, "direct": args.direct, "parallel": args.parallel, "steps": steps,
               "seconds": elapsed, "steps_per_second": steps / elapsed,
               "step_p50_us": float(np.percentile(lat, 50)), "step_p99_us": float(np.percentile(lat, 99)),
               "server_cpu_us_per_step": server_cpu * 1e6 / steps}
    print("%s%s, %d environment(s): %d steps in %.2f s: %.0f steps per second (step p50 %.0f us, p99 %.0f us, "
          "server CPU %.0f us per step)" % ("Parallel API" if args.parallel else "KavexEnv",
                                            " (direct)" if args.direct else "", args.envs, steps, elapsed,
                                            figures["steps_per_second"], figures["step_p50_us"],
                                            figures["step_p99_us"], figures["server_cpu_us_per_step"]))
    if args.json:
        print(json.dumps(figures))


if __name__ == "__main__":
    main()
