"""Kavex as reinforcement-learning environments.

KavexEnv (Gymnasium's Env API) plays one match or scenario for one policy;
KavexVectorEnv steps several side by side (Gymnasium's vector API);
KavexParallelEnv makes the players agents (PettingZoo's Parallel API).
Spaces, the action layout, scenarios and the scripted players are in the
modules of the same names. Each environment starts its own `kavex gym`
(found through $KAVEX_BINARY, then PATH) unless given an address.
"""
from .actions import CATCH, JUMP, KICK, KINDS, MOVE, NONE, action_space, single_action_space, to_players_orders
from .compat import gymnasium_env, pettingzoo_env
from .env import KavexEnv, goal_difference_reward, scenario_reward
from .observation import AGENTS, AWAY, HOME, OVER, PLAYER_ORDER, observation_space, observe
from .parallel import KavexParallelEnv
from .scenarios import builtin_scenarios, load_scenario
from .server import GymServerProcess, KavexServer, find_binary
from .vector import KavexVectorEnv

__version__ = "0.2.0"

__all__ = ["AGENTS", "AWAY", "CATCH", "HOME", "JUMP", "KICK", "KINDS", "MOVE", "NONE", "OVER", "PLAYER_ORDER",
           "KavexEnv", "KavexParallelEnv", "GymServerProcess", "KavexServer", "KavexVectorEnv", "action_space", "builtin_scenarios",
           "find_binary", "goal_difference_reward", "gymnasium_env", "pettingzoo_env", "load_scenario", "observation_space", "observe",
           "scenario_reward", "single_action_space", "to_players_orders"]
