"""The strategy's decisions as a table: situation -> orders.

    cd bots/python && python3 -m unittest -v
"""
import math
import unittest

import physics_pb2
import server_pb2
import strategy
import team

HOME, AWAY = strategy.HOME, strategy.AWAY


def snapshot(home=(), away=(), ball=(10000, 5000), ball_velocity=((0, 100), 0), holder=None, turn=7):
    """A LISTENING snapshot: `home` and `away` as (number, x, y), the ball
    at `ball`, held by `holder` = (side, number) when given."""
    s = server_pb2.GameSnapshot(state=server_pb2.GameSnapshot.LISTENING, turn=turn)
    for side, players, team_ in ((HOME, home, s.home_team), (AWAY, away, s.away_team)):
        team_.side = side
        for number, x, y in players:
            init = strategy.starting_position(side, number)
            team_.players.add(number=number, team_side=side, position=physics_pb2.Point(x=x, y=y),
                              init_position=physics_pb2.Point(x=init[0], y=init[1]),
                              velocity=physics_pb2.Velocity(direction=physics_pb2.Vector(x=100 if side == HOME else -100)))
    (dx, dy), speed = ball_velocity
    s.ball.position.x, s.ball.position.y = ball
    s.ball.velocity.direction.x, s.ball.velocity.direction.y, s.ball.velocity.speed = dx, dy, speed
    if holder is not None:
        s.ball.holder.CopyFrom(strategy.find_player(s, *holder))
    return s


def kind(order):
    return order.WhichOneof("action")


def aims_at(order, origin, target):
    """Whether the order's direction points from `origin` to `target`."""
    v = getattr(order, kind(order)).velocity.direction
    want = math.atan2(target[1] - origin[1], target[0] - origin[0])
    return abs(math.atan2(v.y, v.x) - want) < math.radians(1) and abs(math.hypot(v.x, v.y) - 100) < 1e-6


KEEPER_AT_HOME = [(1, 0, 5000)]
AWAY_KEEPER_LOW = [(1, 20000, 4000)]

# (what, snapshot, side, number, debug text, order kinds, (origin, target, speed) of the first order or None)
CASES = [
    ("the nearest player runs to the free ball and catches it",
     snapshot(home=[(9, 9000, 5000), (11, 6000, 5000)], ball=(9500, 5000)), HOME, 9,
     "chasing", ["move", "catch"], ((9000, 5000), (9500, 5000), 100)),
    ("a player runs to where a moving ball will be",
     snapshot(home=[(9, 9000, 3000)], ball=(9000, 5000), ball_velocity=((0, -100), 100)), HOME, 9,
     "chasing", ["move", "catch"], ((9000, 3000), (9000, 4200), 100)),
    ("a player goes for an opponent's ball",
     snapshot(home=[(6, 7000, 5000)], away=[(9, 7500, 5000)], ball=(7300, 5000), holder=(AWAY, 9)), HOME, 6,
     "chasing", ["move", "catch"], ((7000, 5000), (7300, 5000), 100)),
    ("a player farther from the ball keeps its place",
     snapshot(home=[(9, 9000, 5000), (2, 4000, 2000)], ball=(9500, 5000)), HOME, 2,
     "marking", ["move"], None),
    ("the holder dribbles towards the away goal",
     snapshot(home=[(9, 8000, 5000)], ball=(8200, 5000), holder=(HOME, 9)), HOME, 9,
     "dribbling", ["move"], ((8000, 5000), (18400, 5000), 100)),
    ("the holder shoots at the corner the goalkeeper leaves open",
     snapshot(home=[(9, 16500, 5000)], away=[(1, 20000, 6000)], ball=(16700, 5000), holder=(HOME, 9)), HOME, 9,
     "shooting", ["move", "kick"], None),
    ("an away holder shoots at the home goal",
     snapshot(home=KEEPER_AT_HOME, away=[(10, 3000, 5000)], ball=(2800, 5000), holder=(AWAY, 10)), AWAY, 10,
     "shooting", ["move", "kick"], None),
    ("a blocked holder passes to the free team-mate",
     snapshot(home=[(6, 8000, 5000), (10, 9000, 8000)], away=[(5, 8500, 5000)], ball=(8200, 5000),
              holder=(HOME, 6)), HOME, 6,
     "passing", ["move", "kick"], None),
    ("a team-mate of the holder moves up",
     snapshot(home=[(6, 8000, 5000), (11, 8700, 5000)], ball=(8200, 5000), holder=(HOME, 6)), HOME, 11,
     "supporting", ["move"], None),
    ("the goalkeeper follows the ball's y and tries to catch it",
     snapshot(home=KEEPER_AT_HOME, ball=(300, 5600)), HOME, 1,
     "guarding", ["move", "catch"], ((0, 5000), (0, 5600), 100)),
    ("the goalkeeper stays still when the ball is far and level with it",
     snapshot(home=KEEPER_AT_HOME, ball=(10000, 5000)), HOME, 1,
     "guarding", ["move"], None),
    ("the goalkeeper that holds the ball clears it",
     snapshot(home=[(1, 0, 5000), (7, 6000, 6000)], ball=(200, 5000), holder=(HOME, 1)), HOME, 1,
     "clearing", ["move", "kick"], None),
    ("a player missing from the snapshot gives no orders",
     snapshot(home=[(9, 9000, 5000)]), HOME, 8,
     "lost", [], None),
]


class DecideTest(unittest.TestCase):
    def test_situations(self):
        for what, snap, side, number, debug, kinds, first in CASES:
            with self.subTest(what):
                orders, text = strategy.decide(snap, side, number)
                self.assertEqual(text, debug)
                self.assertEqual([kind(o) for o in orders], kinds)
                if first is not None:
                    origin, target, speed = first
                    self.assertTrue(aims_at(orders[0], origin, target), orders[0])
                    self.assertAlmostEqual(getattr(orders[0], kind(orders[0])).velocity.speed, speed)

    def test_shots_and_passes_aim(self):
        # (what, snapshot, side, number, where the kick must go)
        cases = [
            ("keeper high: the low corner", CASES[5][1], HOME, 9, (20000, 3800)),
            ("keeper absent: the high corner", CASES[6][1], AWAY, 10, (0, 6200)),
            ("pass to the unmarked number 10", CASES[7][1], HOME, 6, (9000, 8000)),
        ]
        for what, snap, side, number, target in cases:
            with self.subTest(what):
                orders, _ = strategy.decide(snap, side, number)
                self.assertEqual(orders[0].move.velocity.speed, 0)  # stand still, then kick
                ball = (snap.ball.position.x, snap.ball.position.y)
                self.assertTrue(aims_at(orders[1], ball, target), orders[1])
                self.assertEqual(orders[1].kick.velocity.speed, strategy.BALL_MAX_SPEED)


class StartingPositionTest(unittest.TestCase):
    def test_every_field_player_may_start_there(self):
        # Own half, outside the centre circle (1200) and both goal zones.
        for side in (HOME, AWAY):
            for number in range(2, 12):
                with self.subTest(side=side, number=number):
                    x, y = strategy.starting_position(side, number)
                    self.assertTrue(x < 10000 if side == HOME else x >= 10000)
                    self.assertGreaterEqual(math.hypot(x - 10000, y - 5000), 1200)
                    self.assertTrue(all(math.hypot(x - gx, y - 5000) > 2900 for gx in (0, 20000)))


class ParseNumbersTest(unittest.TestCase):
    def test_lists_and_ranges(self):
        for text, numbers in [("1-11", list(range(1, 12))), ("7", [7]), ("1,4,7", [1, 4, 7]), ("2-5,9", [2, 3, 4, 5, 9])]:
            with self.subTest(text):
                self.assertEqual(team.parse_numbers(text), numbers)

    def test_refuses_numbers_outside_the_shirts(self):
        for text in ["0", "1-12", "x"]:
            with self.subTest(text), self.assertRaises(ValueError):
                team.parse_numbers(text)


if __name__ == "__main__":
    unittest.main()
