"""Kavex as a reinforcement-learning environment (Gymnasium-style API).

KavexEnv drives one match through a `kavex gym` server; KavexVectorEnv steps
several side by side; KavexServer starts and stops a server.
"""
from .env import (AWAY, HOME, OVER, PLAYER_ORDER, KavexEnv, KavexServer, goal_difference_reward, observe,
                  to_players_orders)
from .vector import KavexVectorEnv

__all__ = ["AWAY", "HOME", "OVER", "PLAYER_ORDER", "KavexEnv", "KavexServer", "KavexVectorEnv",
           "goal_difference_reward", "observe", "to_players_orders"]
