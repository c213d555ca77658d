"""KavexParallelEnv: the players as agents of PettingZoo's Parallel API.

    env = KavexParallelEnv()                       # 22 agents: home_1 .. away_11
    observations, infos = env.reset(seed=0)
    while env.agents:
        actions = {agent: policy(observations[agent]) for agent in env.agents}
        observations, rewards, terminations, truncations, infos = env.step(actions)
    env.close()

Every result is a dict keyed by agent name. An agent's action is one player's
action of the layout in kavex_gym.actions: {"kind": 0..4, "params": (dx, dy,
speed)}; an agent missing from `actions` gets no order this turn. An agent's
observation is the whole field (the dict of kavex_gym.observation) plus
"me", its own index in the player order. Rewards are the scenario's reward
from the agent's side: self-play is two policies, one acting for the home
agents and one for the away agents, in the same `actions` dict.

agents: a subset of the 22 players (names); the others stand still or, with
others="scripted", follow the scripted rules (kavex_gym.scripted). The
scenario's own scripted players follow them in either case. When the
episode ends every agent is terminated (or truncated) and `agents` becomes
empty until the next reset.
"""
import numpy as np

from . import render as render_module
from . import spaces
from .actions import single_action_space, to_players_orders
from .env import Match, episode_end, scenario_reward
from .observation import AGENTS, AWAY, HOME, agent_index, agent_key, observe, observation_space
from .scenarios import attacking, load_scenario
from .scripted import scripted_orders


class KavexParallelEnv:
    metadata = {"render_modes": ["rgb_array", "human"], "name": "kavex_v0", "is_parallelizable": True,
                "render_fps": 20}

    def __init__(self, agents=None, others="still", scenario="full_match", direct=False, render_mode=None,
                 max_steps=None, reward_fn=None, address=None, binary=None, server_args=(), timeout=30.0):
        if others not in ("still", "scripted"):
            raise ValueError("others must be 'still' or 'scripted', got %r" % (others,))
        if render_mode not in (None, "rgb_array", "human"):
            raise ValueError("render_mode must be None, 'rgb_array' or 'human', got %r" % (render_mode,))
        self.scenario = load_scenario(scenario)
        chosen = list(agents) if agents is not None else list(self.scenario["controlled"])
        for agent in chosen:
            agent_key(agent)
        # Always in the player order, whatever order they were given in.
        self.possible_agents = [a for a in AGENTS if a in set(chosen)]
        self.agents = []
        self.others = others
        self.scripted = self._scripted(self.scenario)
        self.render_mode = render_mode
        self.max_steps = max_steps
        self.reward_fn = reward_fn or scenario_reward
        self.np_random = np.random.default_rng()
        self._observation_space = spaces.Dict(dict(observation_space().spaces, me=spaces.Discrete(len(AGENTS))))
        self._action_space = single_action_space()
        self._spaces = {}
        self._match = Match(address=address, binary=binary, server_args=server_args, direct=direct,
                            timeout=timeout, viewer=render_mode == "human")
        self._steps = 0
        self._told_viewer = False

    def _scripted(self, scenario):
        scripted = set(scenario["scripted"])
        if self.others == "scripted":
            scripted |= set(AGENTS) - set(self.possible_agents)
        return [a for a in AGENTS if a in scripted and a not in self.possible_agents]

    @property
    def num_agents(self):
        return len(self.agents)

    @property
    def max_num_agents(self):
        return len(self.possible_agents)

    @property
    def channel(self):
        return self._match.channel

    @property
    def snapshot(self):
        return self._match.snapshot

    def observation_space(self, agent):
        return self._observation_space

    def action_space(self, agent):
        # One space object per agent, so that seeding one does not seed another.
        if agent not in self._spaces:
            agent_key(agent)
            self._spaces[agent] = single_action_space()
        return self._spaces[agent]

    def _observations(self, snapshot):
        whole = observe(snapshot)
        return {agent: dict(whole, me=np.int64(agent_index(agent))) for agent in self.agents}

    def state(self):
        """The whole field as one observation (PettingZoo's global state)."""
        return observe(self._match.snapshot)

    def reset(self, seed=None, options=None):
        if seed is not None:
            self.np_random = np.random.default_rng(seed)
        scenario = self.scenario
        if options and options.get("scenario") is not None:
            scenario = load_scenario(options["scenario"])
        self._episode_scenario = scenario
        self.scripted = self._scripted(scenario)
        snapshot = self._match.start(int(self.np_random.integers(2 ** 63)), scenario, self.np_random)
        self.agents = list(self.possible_agents)
        self._steps = 0
        info = {"scenario": scenario["name"]}
        return self._observations(snapshot), {agent: dict(info) for agent in self.agents}

    def step(self, actions):
        if not self.agents:
            raise RuntimeError("kavex: step() with no live agents: call reset()")
        unknown = set(actions) - set(self.agents)
        if unknown:
            raise ValueError("actions for agents that are not live: %s" % ", ".join(sorted(unknown)))
        previous = self._match.snapshot
        acting = [a for a in self.agents if a in actions and actions[a] is not None]
        batch = None
        if acting:
            kinds, params = [], []
            for agent in acting:
                action = actions[agent]
                if not isinstance(action, dict) or set(action.keys()) != {"kind", "params"}:
                    raise ValueError("actions[%r]: expected a dict with the keys 'kind' and 'params'" % agent)
                kind = np.asarray(action["kind"])
                if kind.shape != ():
                    raise ValueError("actions[%r]['kind']: expected one integer, got shape %s" % (agent, kind.shape))
                kinds.append(kind)
                params.append(np.asarray(action["params"]))
            shapes = {p.shape for p in params}
            if shapes != {(3,)}:
                bad = next(a for a, p in zip(acting, params) if p.shape != (3,))
                raise ValueError("actions[%r]['params']: expected shape (3,), got %s" % (
                    bad, params[acting.index(bad)].shape))
            batch = {"kind": np.stack(kinds), "params": np.stack(params)}
        extra = {agent: scripted_orders(previous, agent) for agent in self.scripted}
        request = to_players_orders(batch, acting, extra)  # raises before anything is sent
        outcome = self._match.turn(request)
        snapshot = outcome.game_snapshot
        self._steps += 1
        side = attacking(self._episode_scenario)
        terminated, success, reason = episode_end(self._episode_scenario, previous, snapshot, side)
        limit = self.max_steps if self.max_steps is not None else self._episode_scenario["turn_limit"]
        truncated = not terminated and limit is not None and self._steps >= limit
        observations = self._observations(snapshot)
        rewards, terminations, truncations, infos = {}, {}, {}, {}
        for agent in self.agents:
            agent_side = agent_key(agent)[0]
            rewards[agent] = self.reward_fn(previous, snapshot, outcome, agent_side)
            terminations[agent] = terminated
            truncations[agent] = truncated
            infos[agent] = {"success": success if agent_side == side else False, "end": reason}
        if terminated or truncated:
            self.agents = []
        return observations, rewards, terminations, truncations, infos

    def render(self):
        if self.render_mode == "rgb_array":
            return render_module.draw(self._match.snapshot) if self._match.snapshot is not None else None
        if self.render_mode == "human" and not self._told_viewer:
            self._told_viewer = True
            print("kavex: the match is shown by the web viewer at %s" % (
                self._match.viewer_address or "the HTTP port of the server at " + self._match.address))
        return None

    def close(self):
        self._match.close()


__all__ = ["KavexParallelEnv", "HOME", "AWAY"]
