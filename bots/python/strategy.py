"""The team's strategy: put your own logic here.

`decide(snapshot, side, number)` is called once per player per turn with the
turn's snapshot (a `server_pb2.GameSnapshot`) and returns the orders of that
player for the turn and a short text that the server logs with them. It is a
plain function of the snapshot: no network, no clock, no state kept between
turns, so tests can call it with a snapshot they build (tests/).

The strategy (the same as the C++ example team's):
  - the goalkeeper follows the ball's y on its goal line, catches the ball
    when it comes close and clears it to a free team-mate;
  - when nobody holds the ball, or an opponent does, the player of the team
    nearest to it runs to where the ball will be and catches it;
  - the holder dribbles towards the opponent's goal and shoots when close, or
    passes to a free team-mate when an opponent blocks the way;
  - everybody else keeps the team's formation, which follows the ball.

Coordinates are integer field units: x from 0 (the home goal) to 20000 (the
away goal), y from 0 to 10000. Speeds are units per turn. docs/bots.md has
every rule in numbers.
"""
import math

import physics_pb2
import server_pb2

HOME = server_pb2.Team.HOME
AWAY = server_pb2.Team.AWAY

FIELD_WIDTH = 20000
FIELD_HEIGHT = 10000
PLAYER_MAX_SPEED = 100  # the server cuts faster moves
BALL_MAX_SPEED = 400  # and faster kicks
CATCH_DISTANCE = 300  # how close a player must be to catch the ball
SHOOTING_DISTANCE = 4500

# The starting places of the home team (the away team mirrors them): a
# 4-4-2 in the own half, outside the centre circle and the goal zones.
FORMATION = {
    1: (0, 5000),  # goalkeeper: the server puts it at the centre of its goal
    2: (4000, 2000), 3: (3500, 5000), 4: (4000, 8000),  # defenders
    5: (6500, 1500), 6: (6000, 4000), 7: (6000, 6000), 8: (6500, 8500),  # midfield
    9: (8500, 2500), 10: (8500, 7500), 11: (8700, 5000),  # strikers
}


def starting_position(side, number):
    """Where player `number` of team `side` asks to start (x, y)."""
    x, y = FORMATION[number]
    return (x, y) if side == HOME else (FIELD_WIDTH - x, y)


def decide(snapshot, side, number):
    """The orders of player `number` of team `side` for this turn, and a
    debug text: ([server_pb2.Order], str)."""
    me = find_player(snapshot, side, number)
    if me is None or not snapshot.HasField("ball"):
        return [], "lost"
    ball = snapshot.ball
    holder = ball.holder if ball.HasField("holder") else None
    if number == 1:
        return goalkeeper(snapshot, me, ball, holder)
    if holder is None or holder.team_side != side:
        return chase_or_keep_place(snapshot, me, ball)  # catching takes an opponent's ball too
    if holder.number == number:
        return holding(snapshot, me)
    return keep_place(me, ball, 2000, "supporting")  # move up to offer a pass


# ---- The situations -------------------------------------------------------

def goalkeeper(snapshot, me, ball, holder):
    if holder is not None and holder.team_side == me.team_side and holder.number == me.number:
        return pass_ball(snapshot, me, "clearing")
    # Stand between the ball and the goal: on our line, at the ball's y (the
    # server keeps the goalkeeper on its line and between 3700 and 6300).
    nx, ny = ball_in(ball, 1)
    spot = (me.position.x, ny)
    gap = distance(position(me), spot)
    orders = [stop(me) if gap < 20 else move(position(me), spot, min(PLAYER_MAX_SPEED, gap))]
    # A catch that fails costs nothing: try whenever the ball is near.
    if abs(nx - me.position.x) < 600 and abs(ny - me.position.y) < 900:
        orders.append(catch())
    return orders, "guarding"


def holding(snapshot, me):
    goal = opponent_goal(me.team_side)
    if distance(position(me), goal) < SHOOTING_DISTANCE:
        # Aim at the corner the goalkeeper does not cover; a standing kick
        # goes where it is aimed.
        keeper = find_player(snapshot, opponent(me.team_side), 1)
        y = 3800 if keeper is not None and keeper.position.y > 5000 else 6200
        return [stop(me), kick(snapshot.ball, (goal[0], y), BALL_MAX_SPEED)], "shooting"
    if blocked(snapshot, me):
        return pass_ball(snapshot, me, "passing")
    # Dribble towards the goal, leaving room for the shot.
    target = on_the_pitch(goal[0], (me.position.y + goal[1]) / 2)
    return [move(position(me), target, PLAYER_MAX_SPEED)], "dribbling"


def chase_or_keep_place(snapshot, me, ball):
    """The player of the team nearest to the ball goes for it; the others
    keep their places."""
    mine = distance(position(me), position(ball))
    for mate in team(snapshot, me.team_side).players:
        if mate.number != 1 and distance(position(mate), position(ball)) < mine:
            return keep_place(me, ball, 0, "marking")
    target = interception(ball, me)
    orders = []
    gap = distance(position(me), target)
    if gap > 1:
        orders.append(move(position(me), target, min(PLAYER_MAX_SPEED, gap)))
    orders.append(catch())  # orders run in turn: the catch comes after the move
    return orders, "chasing"


def keep_place(me, ball, forward, what):
    """The formation place, shifted with the ball and by `forward` towards
    the opponent's goal."""
    home = me.init_position
    place = on_the_pitch(home.x + (ball.position.x - FIELD_WIDTH / 2) * 0.6 + forward * attack(me.team_side),
                         home.y * 0.8 + ball.position.y * 0.2)
    gap = distance(position(me), place)
    return [stop(me) if gap < 50 else move(position(me), place, min(PLAYER_MAX_SPEED, gap))], what


def pass_ball(snapshot, me, what):
    """Passes to a free team-mate, or kicks the ball up the field."""
    mate = free_team_mate(snapshot, me)
    target = position(mate) if mate is not None else on_the_pitch(me.position.x + 5000 * attack(me.team_side), 5000)
    return [stop(me), kick(snapshot.ball, target, BALL_MAX_SPEED)], what


def blocked(snapshot, me):
    """Whether an opponent stands close in front of the holder."""
    for other in team(snapshot, opponent(me.team_side)).players:
        ahead = (other.position.x - me.position.x) * attack(me.team_side)
        if ahead > 0 and distance(position(other), position(me)) < 800:
            return True
    return False


def free_team_mate(snapshot, me):
    """The most advanced team-mate within 7000 with no opponent within 1000,
    or None."""
    best = None
    opponents = team(snapshot, opponent(me.team_side)).players
    for mate in team(snapshot, me.team_side).players:
        if mate.number in (me.number, 1) or distance(position(mate), position(me)) > 7000:
            continue
        if any(distance(position(o), position(mate)) < 1000 for o in opponents):
            continue
        if best is None or mate.position.x * attack(me.team_side) > best.position.x * attack(me.team_side):
            best = mate
    return best


# ---- Where things are and will be -----------------------------------------

def ball_path(ball, turns):
    """Where a free ball will be after 1, 2, ... `turns` turns: it slows down
    by 10 every turn (covering speed - 5 units) until it stops."""
    x, y = float(ball.position.x), float(ball.position.y)
    speed = ball.velocity.speed
    dx, dy = ball.velocity.direction.x, ball.velocity.direction.y
    length = math.hypot(dx, dy)
    rolling = length > 0 and not ball.HasField("holder")
    path = []
    for _ in range(turns):
        if rolling and speed > 0:
            x += dx / length * (speed - 5)
            y += dy / length * (speed - 5)
            speed = 0 if speed - 10 < 2 else speed - 10
        path.append((round(clamp(x, 0, FIELD_WIDTH)), round(clamp(y, 0, FIELD_HEIGHT))))
    return path


def ball_in(ball, turns):
    """Where a free ball will be in `turns` turns."""
    return ball_path(ball, turns)[-1]


def interception(ball, player):
    """The first point of the ball's path that `player` can reach in time."""
    path = ball_path(ball, 40)
    for turns, there in enumerate(path[:-1], start=1):
        if distance(position(player), there) <= PLAYER_MAX_SPEED * turns + CATCH_DISTANCE / 2:
            return there
    return path[-1]


def on_the_pitch(x, y):
    """Field players may not step into a goal zone (1400 around each goal):
    keep every target well out of them."""
    return (round(clamp(x, 1600, FIELD_WIDTH - 1600)), round(clamp(y, 300, FIELD_HEIGHT - 300)))


def find_player(snapshot, side, number):
    for player in team(snapshot, side).players:
        if player.number == number:
            return player
    return None


def team(snapshot, side):
    return snapshot.home_team if side == HOME else snapshot.away_team


def opponent(side):
    return AWAY if side == HOME else HOME


def attack(side):
    """+1 when the team attacks towards x = 20000 (home), -1 otherwise."""
    return 1 if side == HOME else -1


def opponent_goal(side):
    return (FIELD_WIDTH if side == HOME else 0, 5000)


def position(thing):
    return (thing.position.x, thing.position.y)


def distance(a, b):
    return math.hypot(a[0] - b[0], a[1] - b[1])


def clamp(value, low, high):
    return max(low, min(high, value))


# ---- Orders -----------------------------------------------------------------

def velocity(dx, dy, speed):
    """A velocity along (dx, dy); the direction is normalised to length 100."""
    length = math.hypot(dx, dy)
    return physics_pb2.Velocity(direction=physics_pb2.Vector(x=dx * 100 / length, y=dy * 100 / length), speed=speed)


def move(origin, target, speed):
    """Walk from `origin` towards `target` (a point other than `origin`)."""
    return server_pb2.Order(move=server_pb2.Move(velocity=velocity(target[0] - origin[0], target[1] - origin[1], speed)))


def stop(me):
    """A move at speed 0 that keeps the player's facing."""
    d = me.velocity.direction
    dx, dy = (d.x, d.y) if (d.x, d.y) != (0, 0) else (attack(me.team_side), 0)
    return server_pb2.Order(move=server_pb2.Move(velocity=velocity(dx, dy, 0)))


def kick(ball, target, speed):
    """Kick the held ball towards `target` (the aim is taken from the ball)."""
    dx, dy = target[0] - ball.position.x, target[1] - ball.position.y
    if (dx, dy) == (0, 0):
        dx = 1
    return server_pb2.Order(kick=server_pb2.Kick(velocity=velocity(dx, dy, speed)))


def catch():
    return server_pb2.Order(catch=server_pb2.Catch())
