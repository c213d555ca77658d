#!/usr/bin/env python3
"""A policy that learns to score: PPO on the "empty_goal" scenario, on CPU.

    python train.py [--minutes 7] [--out learning_curve.png] [--json]

One attacker (home_10) holds the ball in front of the away goal, whose
goalkeeper stands at a post; an episode ends on a goal or after 100 turns.
The policy sees a few numbers about its player, the ball and the goalkeeper,
and picks each turn an action kind (none, move, kick, catch, jump) and its
parameters (direction and speed), the action layout of kavex_gym.actions.
It trains with PPO (clipped policy gradient, a value baseline, GAE) for the
given wall time, with a small shaping reward for bringing the ball closer to
the goal; success is a goal. The script prints the learning curve (success
rate per update), saves it as a PNG, then measures the success rate of the
trained policy (sampling its actions, as in training) and of a random policy
(action_space.sample()) over 100 episodes each (the same 100 seeds) and
prints both. Needs Debian's python3-torch and python3-matplotlib,
the installed kavex_gym and the kavex program ($KAVEX_BINARY or PATH); it
uses the direct mode.
"""
import argparse
import json
import time

import numpy as np
import torch
from torch import nn

from kavex_gym import AGENTS, KavexEnv, scenario_reward

ME = AGENTS.index("home_10")
KEEPER = AGENTS.index("away_1")
GOAL = np.array([1.0, 0.5], dtype=np.float32)


def features(obs):
    me = obs["players"][ME]
    ball = obs["ball"]
    keeper = obs["players"][KEEPER]
    holding = 1.0 if int(obs["holder"]) == ME else 0.0
    return np.concatenate([me, ball, keeper[:2], GOAL - me[:2], GOAL - ball[:2], ball[:2] - me[:2],
                           [holding]]).astype(np.float32)


def shaped_reward(previous, snapshot, outcome, side):
    """The scenario's reward (+1 for a goal) plus a little for every unit
    the ball comes closer to the goal's centre."""
    def distance(s):
        return np.hypot((20000 - s.ball.position.x) / 20000, (5000 - s.ball.position.y) / 10000)
    return scenario_reward(previous, snapshot, outcome, side) + 0.5 * (distance(previous) - distance(snapshot))


class Policy(nn.Module):
    def __init__(self, inputs, hidden=64):
        super().__init__()
        self.body = nn.Sequential(nn.Linear(inputs, hidden), nn.Tanh(), nn.Linear(hidden, hidden), nn.Tanh())
        self.kind = nn.Linear(hidden, 5)
        self.mean = nn.Linear(hidden, 3)
        self.log_std = nn.Parameter(torch.full((3,), -1.0))
        self.value = nn.Sequential(nn.Linear(inputs, hidden), nn.Tanh(), nn.Linear(hidden, 1))

    def dists(self, x):
        h = self.body(x)
        mean = self.mean(h)
        # Direction in [-1, 1], speed in [0, 1].
        mean = torch.cat([torch.tanh(mean[..., :2]), torch.sigmoid(mean[..., 2:])], dim=-1)
        return (torch.distributions.Categorical(logits=self.kind(h)),
                torch.distributions.Normal(mean, self.log_std.exp().expand_as(mean)))

    def act(self, x):
        """A sampled action, its log-probability and the state's value, in
        one pass."""
        kind_dist, param_dist = self.dists(x)
        kind, params = kind_dist.sample(), param_dist.sample()
        logp = kind_dist.log_prob(kind) + param_dist.log_prob(params).sum(-1)
        return kind, params, logp, self.value(x).squeeze(-1)

    def log_prob(self, x, kind, params):
        """Log-probabilities and the kind's entropy (the only one rewarded:
        a bonus on the parameters' entropy would keep the aim noisy)."""
        kind_dist, param_dist = self.dists(x)
        return kind_dist.log_prob(kind) + param_dist.log_prob(params).sum(-1), kind_dist.entropy()


def to_action(kind, params):
    p = params.detach().numpy().astype(np.float32).reshape(1, 3)
    p[:, :2] = np.clip(p[:, :2], -1, 1)
    p[:, 2] = np.clip(p[:, 2], 0, 1)
    if p[0, 0] == 0 and p[0, 1] == 0:
        p[0, 0] = 1e-3
    return {"kind": np.array([int(kind)]), "params": p}


def evaluate(env, choose, episodes, first_seed):
    successes = 0
    for i in range(episodes):
        obs, _ = env.reset(seed=first_seed + i)
        done = False
        while not done:
            obs, _, terminated, truncated, info = env.step(choose(obs))
            done = terminated or truncated
        successes += bool(info["success"])
    return successes / episodes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--minutes", type=float, default=7.0, help="training wall time")
    parser.add_argument("--batch", type=int, default=2048, help="steps per update")
    parser.add_argument("--episodes", type=int, default=100, help="evaluation episodes per policy")
    parser.add_argument("--out", default="learning_curve.png", help="the learning curve's PNG")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON line too")
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    torch.set_num_threads(1)
    env = KavexEnv(scenario="empty_goal", direct=True, reward_fn=shaped_reward)
    started = time.perf_counter()
    try:
        obs, _ = env.reset(seed=args.seed)
        policy = Policy(len(features(obs)))
        optimiser = torch.optim.Adam(policy.parameters(), lr=5e-4)
        curve, steps_total, update = [], 0, 0
        deadline = started + args.minutes * 60
        while time.perf_counter() < deadline:
            xs, kinds, params, logps, rewards, dones, values = [], [], [], [], [], [], []
            ended, succeeded = 0, 0
            for _ in range(args.batch):
                x = torch.from_numpy(features(obs))
                with torch.no_grad():
                    kind, param, logp, value = policy.act(x)
                obs, reward, terminated, truncated, info = env.step(to_action(kind, param))
                done = terminated or truncated
                xs.append(x), kinds.append(kind), params.append(param), logps.append(logp)
                rewards.append(reward), dones.append(done), values.append(value)
                if done:
                    ended += 1
                    succeeded += bool(info["success"])
                    obs, _ = env.reset()
            steps_total += args.batch
            # Generalised advantage estimation (gamma 0.98, lambda 0.95).
            with torch.no_grad():
                last = policy.value(torch.from_numpy(features(obs))).squeeze(-1)
            advantages, gae = [0.0] * len(rewards), 0.0
            for t in reversed(range(len(rewards))):
                following = last if t == len(rewards) - 1 else values[t + 1]
                mask = 0.0 if dones[t] else 1.0
                delta = rewards[t] + 0.98 * float(following) * mask - float(values[t])
                gae = delta + 0.98 * 0.95 * mask * gae
                advantages[t] = gae
            x = torch.stack(xs)
            kind = torch.stack(kinds)
            param = torch.stack(params)
            old = torch.stack(logps)
            adv = torch.tensor(advantages, dtype=torch.float32)
            returns = adv + torch.stack(values)
            adv = (adv - adv.mean()) / (adv.std() + 1e-8)
            for _ in range(4):
                for chunk in torch.randperm(len(adv)).split(256):
                    logp, entropy = policy.log_prob(x[chunk], kind[chunk], param[chunk])
                    ratio = (logp - old[chunk]).exp()
                    clipped = torch.clamp(ratio, 0.8, 1.2) * adv[chunk]
                    loss = -torch.min(ratio * adv[chunk], clipped).mean() - 0.01 * entropy.mean() + \
                        0.5 * (policy.value(x[chunk]).squeeze(-1) - returns[chunk]).pow(2).mean()
                    optimiser.zero_grad()
                    loss.backward()
                    nn.utils.clip_grad_norm_(policy.parameters(), 0.5)
                    optimiser.step()
            update += 1
            rate = succeeded / ended if ended else 0.0
            curve.append((steps_total, rate))
            print("update %3d  steps %7d  episodes %4d  success %.2f  (%.0f s)" % (
                update, steps_total, ended, rate, time.perf_counter() - started), flush=True)
        training_seconds = time.perf_counter() - started

        def trained(o):
            with torch.no_grad():
                k, p, _, _ = policy.act(torch.from_numpy(features(o)))
            return to_action(k, p)

        env.action_space.seed(args.seed)
        trained_rate = evaluate(env, trained, args.episodes, 100000)
        random_rate = evaluate(env, lambda _: env.action_space.sample(), args.episodes, 100000)
    finally:
        env.close()
    total_seconds = time.perf_counter() - started

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(6, 3.5))
    ax.plot([s for s, _ in curve], [r for _, r in curve], marker=".")
    ax.axhline(random_rate, color="grey", linestyle="--", label="random policy (%.2f)" % random_rate)
    ax.set_xlabel("environment steps")
    ax.set_ylabel("success rate per update")
    ax.set_title("PPO on empty_goal: trained %.2f vs random %.2f" % (trained_rate, random_rate))
    ax.set_ylim(-0.02, 1.02)
    ax.legend(loc="lower right")
    fig.tight_layout()
    fig.savefig(args.out)

    print("training: %d updates, %d steps in %.0f s; total with evaluation %.0f s; curve saved to %s" % (
        update, steps_total, training_seconds, total_seconds, args.out))
    print("success rate over %d episodes: trained %.2f, random %.2f" % (args.episodes, trained_rate, random_rate))
    if args.json:
        print(json.dumps({"training_seconds": training_seconds, "total_seconds": total_seconds,
                          "steps": steps_total, "updates": update, "trained_success": trained_rate,
                          "random_success": random_rate, "episodes": args.episodes}))


if __name__ == "__main__":
    main()
