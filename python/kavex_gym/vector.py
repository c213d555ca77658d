"""Several Kavex environments stepped side by side (a vector environment).

    envs = KavexVectorEnv(4)                # four `kavex gym` servers
    obs, infos = envs.reset(seed=0)
    obs, rewards, terminated, truncated, infos = envs.step(actions)   # one action per env
    envs.close()

Each environment has a server process of its own, so a machine with more
cores steps more environments in the same time. The calls of one step run
on a thread per environment (gRPC releases the interpreter lock while it
waits). An environment whose episode ended is reset on the next step, as
Gymnasium's vector environments do; its last observation is then in
infos[i]["final_observation"].
"""
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from .env import KavexEnv


def _stack(observations):
    return {key: np.stack([o[key] for o in observations]) for key in observations[0]}


class KavexVectorEnv:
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
        self._needs_reset = [False] * num_envs

    def reset(self, seed=None, options=None):
        seeds = [None if seed is None else seed + i for i in range(self.num_envs)]
        results = list(self._pool.map(lambda i: self.envs[i].reset(seed=seeds[i]), range(self.num_envs)))
        self._needs_reset = [False] * self.num_envs
        return _stack([r[0] for r in results]), [r[1] for r in results]

    def _step_one(self, i, action):
        env = self.envs[i]
        if self._needs_reset[i]:
            obs, info = env.reset()
            self._needs_reset[i] = False
            return obs, 0.0, False, False, info
        obs, reward, terminated, truncated, info = env.step(action)
        if terminated or truncated:
            self._needs_reset[i] = True
            info = dict(info, final_observation=obs)
        return obs, reward, terminated, truncated, info

    def step(self, actions):
        if len(actions) != self.num_envs:
            raise ValueError("one action per environment")
        results = list(self._pool.map(lambda i: self._step_one(i, actions[i]), range(self.num_envs)))
        obs = _stack([r[0] for r in results])
        rewards = np.array([r[1] for r in results], dtype=np.float32)
        terminated = np.array([r[2] for r in results], dtype=bool)
        truncated = np.array([r[3] for r in results], dtype=bool)
        return obs, rewards, terminated, truncated, [r[4] for r in results]

    def close(self):
        for env in self.envs:
            env.close()
        self._pool.shutdown()
