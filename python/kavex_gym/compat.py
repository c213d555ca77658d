"""One-line wrappers for users who have Gymnasium or PettingZoo installed.

    env = kavex_gym.gymnasium_env(KavexEnv(scenario="empty_goal"))   # a gymnasium.Env
    env = kavex_gym.pettingzoo_env(KavexParallelEnv())                # a pettingzoo.ParallelEnv

The wrappers only subclass the libraries' base classes and turn the spaces
into theirs (kavex_gym.spaces.to_gymnasium); every call goes to the wrapped
environment unchanged.
"""
from .spaces import to_gymnasium


def gymnasium_env(env):
    """`env` (a KavexEnv) as a gymnasium.Env."""
    import gymnasium

    class KavexGymnasiumEnv(gymnasium.Env):
        metadata = env.metadata

        def __init__(self):
            self.kavex = env
            self.render_mode = env.render_mode
            self.observation_space = to_gymnasium(env.observation_space)
            self.action_space = to_gymnasium(env.action_space)

        def reset(self, *, seed=None, options=None):
            super().reset(seed=seed)
            return self.kavex.reset(seed=seed, options=options)

        def step(self, action):
            return self.kavex.step(action)

        def render(self):
            return self.kavex.render()

        def close(self):
            self.kavex.close()

    return KavexGymnasiumEnv()


def pettingzoo_env(env):
    """`env` (a KavexParallelEnv) as a pettingzoo.ParallelEnv."""
    from pettingzoo import ParallelEnv

    class KavexPettingZooEnv(ParallelEnv):
        metadata = env.metadata

        def __init__(self):
            self.kavex = env
            self.render_mode = env.render_mode
            self.possible_agents = list(env.possible_agents)
            self.agents = []
            self._observation = to_gymnasium(env.observation_space(self.possible_agents[0]))
            self._actions = {agent: to_gymnasium(env.action_space(agent)) for agent in self.possible_agents}

        def observation_space(self, agent):
            return self._observation

        def action_space(self, agent):
            return self._actions[agent]

        def reset(self, seed=None, options=None):
            result = self.kavex.reset(seed=seed, options=options)
            self.agents = list(self.kavex.agents)
            return result

        def step(self, actions):
            result = self.kavex.step(actions)
            self.agents = list(self.kavex.agents)
            return result

        def state(self):
            return self.kavex.state()

        def render(self):
            return self.kavex.render()

        def close(self):
            self.kavex.close()

    return KavexPettingZooEnv()
