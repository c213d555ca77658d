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
    """The action as (kinds, params) arrays for `agents`, checked against the
    layout; raises ValueError naming the first offending index."""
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
    with np.errstate(invalid="ignore"):
        bad = ~np.isfinite(kind) | (kind != np.round(kind)) | (kind < 0) | (kind >= len(KINDS))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError("action['kind'][%d] (%s): %r is not one of 0..4 (%s)" % (
            i, agents[i], kind[i].item(), ", ".join(KINDS)))
    kinds = kind.astype(np.int64)
    p = params.astype(np.float64)
    velocity = (kinds == MOVE) | (kinds == KICK) | (kinds == JUMP)
    missing = velocity & ~np.all(np.isfinite(p), axis=1)
    if missing.any():
        i = int(np.flatnonzero(missing)[0])
        raise ValueError("action['params'][%d] (%s): %s needs dx, dy and speed, got %s" % (
            i, agents[i], KINDS[kinds[i]], p[i].tolist()))
    outside = velocity[:, None] & ((p < PARAMS_LOW) | (p > PARAMS_HIGH))
    if outside.any():
        i, j = (int(v) for v in np.argwhere(outside)[0])
        raise ValueError("action['params'][%d, %d] (%s): %s %r out of range [%g, %g]" % (
            i, j, agents[i], ("dx", "dy", "speed")[j], p[i, j], PARAMS_LOW[j], PARAMS_HIGH[j]))
    still = velocity & (p[:, 0] == 0) & (p[:, 1] == 0)
    if still.any():
        i = int(np.flatnonzero(still)[0])
        raise ValueError("action['params'][%d] (%s): %s needs a direction, got dx = dy = 0" % (
            i, agents[i], KINDS[kinds[i]]))
    return kinds, p


def to_players_orders(action, agents=AGENTS, extra=None):
    """The PlayersOrders of one turn: `action` in the layout above for
    `agents` (names like "home_10"), plus `extra`, a dict {agent: [Order]}
    (scripted players). `action` may also be None (no orders) or a
    PlayersOrders message, sent as it is."""
    if isinstance(action, rl.PlayersOrders):
        return action
    request = rl.PlayersOrders()
    if action is not None:
        kinds, params = check(action, agents)
        for i in np.flatnonzero(kinds != NONE):
            side, number = agent_key(agents[i])
            request.players_orders.add(team_side=side, number=number, orders=[order_for(kinds[i], params[i])])
    for agent, orders in (extra or {}).items():
        if orders:
            side, number = agent_key(agent)
            request.players_orders.add(team_side=side, number=number, orders=orders)
    return request
