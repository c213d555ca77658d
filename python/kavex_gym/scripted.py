"""Scripted players: the example team's rules, kept simple, for the players
an environment's policy does not drive.

A goalkeeper stands on its line at the height of the ball and tries to catch
a ball within reach; a field player runs at a ball its team does not hold
and tries to catch it when close; any holder kicks the ball hard at the
opponent's goal once within shooting distance and runs towards that goal
otherwise. The rules use only the snapshot: the same snapshot gives the same
orders.
"""
import math

from ._stubs import server_pb2 as game
from .observation import AWAY, FIELD_WIDTH, HOME, agent_key

CATCH_DISTANCE = 300
SHOOTING_DISTANCE = 4500


def _ball_next(ball):
    """Where a free ball will be after one turn."""
    if ball.HasField("holder") or ball.velocity.speed <= 0:
        return ball.position.x, ball.position.y
    d = ball.velocity.direction
    norm = math.hypot(d.x, d.y) or 1.0
    step = ball.velocity.speed - 5
    return ball.position.x + d.x / norm * step, ball.position.y + d.y / norm * step


def _velocity_order(kind, dx, dy, speed):
    norm = math.hypot(dx, dy)
    if norm == 0:
        return None
    order = game.Order()
    action = order.move if kind == "move" else order.kick
    action.velocity.direction.x = dx / norm * 100.0
    action.velocity.direction.y = dy / norm * 100.0
    action.velocity.speed = float(speed)
    return order


def _catch():
    order = game.Order()
    getattr(order, "catch").SetInParent()
    return order


def _find(snapshot, side, number):
    team = snapshot.home_team if side == HOME else snapshot.away_team
    for p in team.players:
        if p.number == number:
            return p
    return None


def scripted_orders(snapshot, agent):
    """The orders of one scripted player (a list of Order) for this turn."""
    side, number = agent_key(agent)
    me = _find(snapshot, side, number)
    if me is None:
        return []
    ball = snapshot.ball
    goal_x = FIELD_WIDTH if side == HOME else 0
    holding = ball.HasField("holder") and ball.holder.team_side == side and ball.holder.number == number
    mx, my = me.position.x, me.position.y
    if holding:
        if math.hypot(goal_x - mx, 5000 - my) <= SHOOTING_DISTANCE or number == 1:
            order = _velocity_order("kick", goal_x - mx, 5000 - my, 400)
        else:
            order = _velocity_order("move", goal_x - mx, 5000 - my, 100)
        return [order] if order is not None else []
    bx, by = _ball_next(ball)
    orders = []
    if number == 1:
        # On the goal line (the match keeps a goalkeeper there) at the ball's height.
        dy = by - my
        move = _velocity_order("move", 0, dy, min(100.0, abs(dy)))
        if move is not None:
            orders.append(move)
        if abs(bx - mx) < 600 and abs(by - my) < 900:
            orders.append(_catch())
        return orders
    if ball.HasField("holder") and ball.holder.team_side == side:
        return []
    dx, dy = bx - mx, by - my
    move = _velocity_order("move", dx, dy, min(100.0, math.hypot(dx, dy)))
    if move is not None:
        orders.append(move)
    if math.hypot(dx, dy) <= CATCH_DISTANCE + 100:
        orders.append(_catch())
    return orders


__all__ = ["scripted_orders", "HOME", "AWAY"]
