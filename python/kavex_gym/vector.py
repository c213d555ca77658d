"""Several KavexEnv stepped side by side (Gymnasium's vector API).

    envs = KavexVectorEnv(4, scenario="empty_goal")    # four `kavex gym` servers
    obs, infos = envs.reset(seed=0)                     # env i seeded with 0 + i
    obs, rewards, terminations, truncations, infos = envs.step(actions)
    envs.close()

Observations and actions are batched: a dict of arrays whose first axis is
the environment (`single_observation_space`, `single_action_space` describe
one environment, `observation_space`, `action_space` the batch). Infos are
Gymnasium's dict of arrays: for every key some environment reported,
infos[key] holds one value per environment and infos["_" + key] is the
mask of the environments that reported it.

Autoreset: next step (metadata["autoreset_mode"] == "NextStep", Gymnasium
1.x's default). An environment whose episode ended in step t is reset in
step t + 1: its action in that step is ignored, and step t + 1 returns its
first observation with reward 0, terminated and truncated False, and the
reset's info. Each environment has a server process of its own; the calls
of one step run on a thread per environment (gRPC releases the interpreter
lock while it waits).
"""
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from . import spaces
from .env import KavexEnv


def _stack(observations):
    return {key: np.stack([o[key] for o in observations]) for key in observations[0]}


def _batch_space(space, n):
    if isinstance(space, spaces.Dict):
        return spaces.Dict({k: _batch_space(s, n) for k, s in space.spaces.items()})
    if isinstance(space, spaces.Box):
        return spaces.Box(np.stack([space.low] * n), np.stack([space.high] * n), (n,) + space.shape, space.dtype)
    if isinstance(space, spaces.MultiDiscrete):
        return spaces.MultiDiscrete(np.stack([space.nvec] * n), dtype=space.dtype)
    if isinstance(space, spaces.Discrete):
        return spaces.MultiDiscrete(np.full(n, space.n), dtype=space.dtype)
    raise TypeError("cannot batch %r" % (space,))


def _infos(dicts):
    """Gymnasium's vector infos: {key: values, "_key": mask}."""
    n = len(dicts)
    out = {}
    for i, info in enumerate(dicts):
        for key, value in info.items():
            if key not in out:
                if isinstance(value, (bool, np.bool_)):
                    out[key] = np.zeros(n, dtype=bool)
                elif isinstance(value, (int, np.integer)) and not isinstance(value, bool):
                    out[key] = np.zeros(n, dtype=np.int64)
                elif isinstance(value, (float, np.floating)):
                    out[key] = np.zeros(n, dtype=np.float64)
                else:
                    out[key] = np.full(n, None, dtype=object)
                out["_" + key] = np.zeros(n, dtype=bool)
            out[key][i] = value
            out["_" + key][i] = True
    return out


class KavexVectorEnv:
    metadata = {"autoreset_mode": "NextStep", "render_modes": ["rgb_array"]}

    def __init__(self, num_envs, addresses=None, **env_kwargs):
        if addresses is not None and len(addresses) != num_envs:
            raise ValueError("one address per environment")
        self.num_envs = num_envs
        self._pool = ThreadPoolExecutor(max_workers=num_envs)
        futures = [self._pool.submit(KavexEnv, address=None if addresses is None else addresses[i], **env_kwargs)
                   for i in range(num_envs)]
        envs, failure = [], None
        for future in futures:
            try:
                envs.append(future.result())
            except Exception as error:  # the first failure is raised once every server is accounted for
                failure = failure or error
        if failure is not None:
            # No server outlives a vector that could not be made.
            for env in envs:
                env.close()
            self._pool.shutdown()
            raise failure
        self.envs = envs
        self.render_mode = envs[0].render_mode
        self.single_observation_space = envs[0].observation_space
        self.single_action_space = envs[0].action_space
        self.observation_space = _batch_space(self.single_observation_space, num_envs)
        self.action_space = _batch_space(self.single_action_space, num_envs)
        self._autoreset = np.zeros(num_envs, dtype=bool)

    def reset(self, seed=None, options=None):
        """seed: an int (env i gets seed + i), a list of seeds, or None."""
        if seed is None or isinstance(seed, int):
            seeds = [None if seed is None else seed + i for i in range(self.num_envs)]
        else:
            seeds = list(seed)
        results = list(self._pool.map(lambda i: self.envs[i].reset(seed=seeds[i], options=options),
                                      range(self.num_envs)))
        self._autoreset[:] = False
        return _stack([r[0] for r in results]), _infos([r[1] for r in results])

    def _action(self, actions, i):
        if isinstance(actions, dict):
            return {key: np.asarray(value)[i] for key, value in actions.items()}
        return actions[i]

    def _step_one(self, i, action):
        env = self.envs[i]
        if self._autoreset[i]:
            obs, info = env.reset()
            return obs, 0.0, False, False, info
        return env.step(action)

    def step(self, actions):
        """actions: the batch (a dict of arrays with a first axis of
        num_envs, as action_space.sample() gives) or a list of one action per
        environment."""
        if not isinstance(actions, dict) and len(actions) != self.num_envs:
            raise ValueError("one action per environment")
        results = list(self._pool.map(lambda i: self._step_one(i, self._action(actions, i)), range(self.num_envs)))
        obs = _stack([r[0] for r in results])
        rewards = np.array([r[1] for r in results], dtype=np.float64)
        terminated = np.array([r[2] for r in results], dtype=bool)
        truncated = np.array([r[3] for r in results], dtype=bool)
        self._autoreset = terminated | truncated
        return obs, rewards, terminated, truncated, _infos([r[4] for r in results])

    def render(self):
        return tuple(env.render() for env in self.envs)

    def close(self):
        for env in self.envs:
            env.close()
        self._pool.shutdown()
