"""Actions: the one layout in which a policy gives the players' orders.

For n controlled players (in the order of the environment's `agents`) an
action is a dict of two arrays:

    kind:   (n,) integers, the action of each player this turn:
            0 none, 1 move, 2 kick, 3 catch, 4 jump
    params: (n, 3) floats dx, dy, speed for move, kick and jump:
            (dx, dy) in [-1, 1] is the direction (any length but zero; it is
            normalised), speed in [0, 1] is a fraction of the maximum speed of
            that action (100 for a move, 400 for a kick, 200 for a jump).
            Ignored for none and catch.

`action_space(n)` is the matching space. A kick does something only for
the player holding the ball, a jump only for a goalkeeper, a catch only
near the ball: the match decides, as for any bot. An action that breaks the
layout (wrong shape, a kind out of range, a missing (NaN) or out-of-range
parameter, a zero direction for move, kick or jump) is refused with a
ValueError naming the offending index before anything is sent; the episode
goes on.
"""
import math

import numpy as np

from . import spaces
from ._stubs import rl_assistant_pb2 as rl
from ._stubs import server_pb2 as game
from .observation import AGENTS, BALL_MAX_SPEED, JUMP_MAX_SPEED, PLAYER_MAX_SPEED, agent_key

NONE, MOVE, KICK, CATCH, JUMP = range(5)
KINDS = ("none", "move", "kick", "catch", "jump")
_MAX_SPEED = {MOVE: PLAYER_MAX_SPEED, KICK: BALL_MAX_SPEED, JUMP: JUMP_MAX_SPEED}

PARAMS_LOW = np.array([-1, -1, 0], dtype=np.float32)
PARAMS_HIGH = np.array([1, 1, 1], dtype=np.float32)


def action_space(n):
    """The space of the actions of n players."""
    return spaces.Dict({
        "kind": spaces.MultiDiscrete(np.full(n, len(KINDS))),
        "params": spaces.Box(np.tile(PARAMS_LOW, (n, 1)), np.tile(PARAMS_HIGH, (n, 1)), (n, 3), np.float32),
    })


def single_action_space():
    """The space of one player's action (the Parallel API's per-agent space)."""
    return spaces.Dict({
        "kind": spaces.Discrete(len(KINDS)),
        "params": spaces.Box(PARAMS_LOW, PARAMS_HIGH, (3,), np.float32),
    })


def _velocity_order(kind, dx, dy, speed):
    order = game.Order()
    action = {MOVE: order.move, KICK: order.kick, JUMP: order.jump}[kind]
    norm = math.hypot(dx, dy)
    action.velocity.direction.x = dx / norm * 100.0
    action.velocity.direction.y = dy / norm * 100.0
    action.velocity.speed = float(speed) * _MAX_SPEED[kind]
    return order


def order_for(kind, params):
    """The Order of one checked action; None for `none`."""
    if kind == NONE:
        return None
    if kind == CATCH:
        order = game.Order()
        getattr(order, "catch").SetInParent()
        return order
    return _velocity_order(kind, float(params[0]), float(params[1]), float(params[2]))


def check(action, agents):
    """The action as a list of (kind, params) per agent, checked against the
    layout; raises ValueError naming the offending index."""
    n = len(agents)
    if not isinstance(action, dict) or set(action.keys()) != {"kind", "params"}:
        raise ValueError("action: expected a dict with the keys 'kind' and 'params', got %s" % (
            sorted(action.keys()) if isinstance(action, dict) else type(action).__name__))
    kind = np.asarray(action["kind"])
    params = np.asarray(action["params"])
    if kind.shape != (n,):
        raise ValueError("action['kind']: expected shape (%d,), got %s" % (n, kind.shape))
    if params.shape != (n, 3):
        raise ValueError("action['params']: expected shape (%d, 3), got %s" % (n, params.shape))
    if not (np.issubdtype(kind.dtype, np.integer) or np.issubdtype(kind.dtype, np.floating)):
        raise ValueError("action['kind']: expected integers, got %s" % kind.dtype)
    if not np.issubdtype(params.dtype, np.number):
        raise ValueError("action['params']: expected numbers, got %s" % params.dtype)
    checked = []
    for i in range(n):
        k = kind[i]
        if not np.isfinite(k) or k != int(k) or not 0 <= int(k) < len(KINDS):
            raise ValueError("action['kind'][%d] (%s): %r is not one of 0..4 (%s)" % (
                i, agents[i], k.item(), ", ".join(KINDS)))
        k = int(k)
        p = params[i].astype(np.float64)
        if k in (MOVE, KICK, JUMP):
            if not np.all(np.isfinite(p)):
                raise ValueError("action['params'][%d] (%s): %s needs dx, dy and speed, got %s" % (
                    i, agents[i], KINDS[k], p.tolist()))
            for j, (name, low, high) in enumerate(zip(("dx", "dy", "speed"), PARAMS_LOW, PARAMS_HIGH)):
                if not low <= p[j] <= high:
                    raise ValueError("action['params'][%d, %d] (%s): %s %r out of range [%g, %g]" % (
                        i, j, agents[i], name, p[j], low, high))
            if p[0] == 0 and p[1] == 0:
                raise ValueError("action['params'][%d] (%s): %s needs a direction, got dx = dy = 0" % (
                    i, agents[i], KINDS[k]))
        checked.append((k, p))
    return checked


def to_players_orders(action, agents=AGENTS, extra=None):
    """The PlayersOrders of one turn: `action` in the layout above for
    `agents` (names like "home_10"), plus `extra`, a dict {agent: [Order]}
    (scripted players). `action` may also be None (no orders) or a
    PlayersOrders message, sent as it is."""
    if isinstance(action, rl.PlayersOrders):
        return action
    request = rl.PlayersOrders()
    if action is not None:
        for agent, (kind, params) in zip(agents, check(action, agents)):
            order = order_for(kind, params)
            if order is not None:
                side, number = agent_key(agent)
                request.players_orders.add(team_side=side, number=number, orders=[order])
    for agent, orders in (extra or {}).items():
        if orders:
            side, number = agent_key(agent)
            request.players_orders.add(team_side=side, number=number, orders=orders)
    return request
