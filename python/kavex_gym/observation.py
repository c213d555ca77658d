"""Observations: a match snapshot as a dict of numpy arrays, and its space."""
import numpy as np

from . import spaces
from ._stubs import server_pb2 as game

FIELD_WIDTH = 20000
FIELD_HEIGHT = 10000
PLAYER_MAX_SPEED = 100.0
JUMP_MAX_SPEED = 200.0
BALL_MAX_SPEED = 400.0
MATCH_TURNS = 6000
SHOT_CLOCK_TURNS = 300
PLAYERS_PER_TEAM = 11

HOME = game.Team.HOME
AWAY = game.Team.AWAY
LISTENING = game.GameSnapshot.LISTENING
OVER = game.GameSnapshot.OVER

# The fixed order of the 22 players in observations and actions.
PLAYER_ORDER = [(HOME, n) for n in range(1, PLAYERS_PER_TEAM + 1)] + \
               [(AWAY, n) for n in range(1, PLAYERS_PER_TEAM + 1)]
AGENTS = ["%s_%d" % ("home" if side == HOME else "away", n) for side, n in PLAYER_ORDER]
_INDEX = {key: i for i, key in enumerate(PLAYER_ORDER)}


def agent_key(name):
    """("home_10" or (side, number)) -> (side, number)."""
    if isinstance(name, str):
        side, _, number = name.partition("_")
        if side not in ("home", "away") or not number.isdigit() or not 1 <= int(number) <= PLAYERS_PER_TEAM:
            raise ValueError("not a player: %r (home_1 .. home_11, away_1 .. away_11)" % (name,))
        return (HOME if side == "home" else AWAY), int(number)
    side, number = name
    return side, int(number)


def agent_index(name):
    return _INDEX[agent_key(name)]


def _velocity(v, max_speed):
    # Directions have length 100; the result is in units of the maximum speed.
    scale = v.speed / max_speed / 100.0
    return v.direction.x * scale, v.direction.y * scale


def observe(snapshot):
    """The snapshot as numpy arrays, normalised to about [-1, 1].

    players: (22, 4) x, y, vx, vy of home 1..11 then away 1..11; x, y in
             field widths and heights (0..1), velocities in units of the
             player's maximum speed (a jumping goalkeeper reaches 2)
    present: (22,) 1 for a player in the match, 0 for a missing one
    ball:    (4,) x, y, vx, vy (velocity in units of the ball's maximum speed)
    holder:  () index of the ball's holder in the player order, -1 for none
    clock:   (3,) turn / 6000, shot-clock turns left / 300, shot-clock side
             (+1 home, -1 away, 0 none)
    score:   (2,) home and away goals
    """
    players = np.zeros((22, 4), dtype=np.float32)
    present = np.zeros(22, dtype=np.float32)
    for team in (snapshot.home_team, snapshot.away_team):
        for p in team.players:
            i = _INDEX.get((team.side, p.number))
            if i is None:
                continue
            vx, vy = _velocity(p.velocity, PLAYER_MAX_SPEED)
            players[i] = (p.position.x / FIELD_WIDTH, p.position.y / FIELD_HEIGHT, vx, vy)
            present[i] = 1
    b = snapshot.ball
    bvx, bvy = _velocity(b.velocity, BALL_MAX_SPEED)
    ball = np.array([b.position.x / FIELD_WIDTH, b.position.y / FIELD_HEIGHT, bvx, bvy], dtype=np.float32)
    holder = -1
    if b.HasField("holder"):
        holder = _INDEX.get((b.holder.team_side, b.holder.number), -1)
    clock = np.zeros(3, dtype=np.float32)
    clock[0] = snapshot.turn / MATCH_TURNS
    if snapshot.HasField("shot_clock"):
        clock[1] = snapshot.shot_clock.remaining_turns / SHOT_CLOCK_TURNS
        clock[2] = 1.0 if snapshot.shot_clock.team_side == HOME else -1.0
    score = np.array([snapshot.home_team.score, snapshot.away_team.score], dtype=np.float32)
    return {"players": players, "present": present, "ball": ball, "holder": np.array(holder, dtype=np.int64),
            "clock": clock, "score": score}


def observation_space():
    """The space every observation of `observe` lies in. Bounds: positions
    on the field (0..1), speeds up to a jumping goalkeeper's (2) for players
    and the ball's maximum (1) for the ball, turns up to the last one."""
    players_low = np.tile(np.array([0, 0, -2, -2], dtype=np.float32), (22, 1))
    players_high = np.tile(np.array([1, 1, 2, 2], dtype=np.float32), (22, 1))
    return spaces.Dict({
        "players": spaces.Box(players_low, players_high, (22, 4), np.float32),
        "present": spaces.Box(0, 1, (22,), np.float32),
        "ball": spaces.Box(np.array([0, 0, -1, -1], np.float32), np.array([1, 1, 1, 1], np.float32), (4,),
                           np.float32),
        "holder": spaces.Box(-1, 21, (), np.int64),
        "clock": spaces.Box(np.array([0, 0, -1], np.float32), np.array([1, 1, 1], np.float32), (3,), np.float32),
        "score": spaces.Box(0, np.inf, (2,), np.float32),
    })
