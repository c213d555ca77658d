"""KavexEnv: one Kavex match as a reinforcement-learning environment.

The environment follows the Gymnasium API without depending on it:

    env = KavexEnv()                       # starts its own `kavex gym`
    obs, info = env.reset(seed=1)
    obs, reward, terminated, truncated, info = env.step(actions)
    env.close()

Users who have Gymnasium wrap it in one line (the observation is a dict of
numpy arrays, the actions one of the forms `to_players_orders` accepts).
"""
import math
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import grpc
import numpy as np

from . import _stubs  # noqa: F401  (puts the generated stubs on sys.path)
import rl_assistant_pb2 as rl
import rl_assistant_pb2_grpc as rl_grpc
import server_pb2 as game

FIELD_WIDTH = 20000
FIELD_HEIGHT = 10000
PLAYER_MAX_SPEED = 100.0
BALL_MAX_SPEED = 400.0
MATCH_TURNS = 6000
SHOT_CLOCK_TURNS = 300
PLAYERS_PER_TEAM = 11

HOME = game.Team.HOME
AWAY = game.Team.AWAY
LISTENING = game.GameSnapshot.LISTENING
OVER = game.GameSnapshot.OVER

# The fixed order of the 22 players in observations and action arrays.
PLAYER_ORDER = [(HOME, n) for n in range(1, PLAYERS_PER_TEAM + 1)] + \
               [(AWAY, n) for n in range(1, PLAYERS_PER_TEAM + 1)]
_INDEX = {key: i for i, key in enumerate(PLAYER_ORDER)}


def _velocity(v, max_speed):
    # Directions have length 100; the result is the velocity in units of the
    # maximum speed.
    scale = v.speed / max_speed / 100.0
    return v.direction.x * scale, v.direction.y * scale


def observe(snapshot):
    """The snapshot as numpy arrays, normalised to about [-1, 1].

    players: (22, 4) x, y, vx, vy of home 1..11 then away 1..11
    present: (22,) 1 for a player in the match, 0 for a missing one
    ball:    (4,) x, y, vx, vy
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


def goal_difference_reward(previous, snapshot, outcome, side):
    """The default reward: the change of the goal difference in this turn,
    seen from `side`."""
    def diff(s):
        return int(s.home_team.score) - int(s.away_team.score)
    change = diff(snapshot) - diff(previous)
    return float(change if side == HOME else -change)


def _move(dx, dy, speed):
    norm = math.hypot(dx, dy)
    if not (math.isfinite(norm) and math.isfinite(speed)) or norm == 0 or speed < 0:
        return None
    order = game.Order()
    order.move.velocity.direction.x = dx / norm * 100.0
    order.move.velocity.direction.y = dy / norm * 100.0
    order.move.velocity.speed = float(speed)
    return order


def to_players_orders(actions):
    """The orders of one turn, from any of these forms:

    - None: nobody gets orders (every bot sends an empty order set);
    - a PlayersOrders message, sent as it is;
    - a numpy array of shape (22, 3): for each player in PLAYER_ORDER a move
      with direction (dx, dy) and speed in units of the maximum player speed
      (a row with a zero direction, a negative speed or NaN gives no order);
    - a dict {(side, number): orders}, side HOME/AWAY or "home"/"away", orders
      a list of Order messages or a (dx, dy, speed) tuple as above.
    """
    if actions is None:
        return rl.PlayersOrders()
    if isinstance(actions, rl.PlayersOrders):
        return actions
    request = rl.PlayersOrders()
    if isinstance(actions, dict):
        for (side, number), orders in actions.items():
            if isinstance(side, str):
                side = HOME if side.lower() == "home" else AWAY
            entry = request.players_orders.add(team_side=side, number=int(number))
            if isinstance(orders, tuple):
                move = _move(orders[0], orders[1], orders[2] * PLAYER_MAX_SPEED)
                orders = [move] if move is not None else []
            entry.orders.extend(orders)
        return request
    array = np.asarray(actions, dtype=np.float64)
    if array.shape != (22, 3):
        raise ValueError("actions: expected an array of shape (22, 3), got %s" % (array.shape,))
    for (side, number), (dx, dy, speed) in zip(PLAYER_ORDER, array):
        move = _move(dx, dy, speed * PLAYER_MAX_SPEED)
        if move is not None:
            request.players_orders.add(team_side=side, number=number, orders=[move])
    return request


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def find_binary(binary=None):
    """The kavex program: `binary`, else $KAVEX_BINARY, else build/bin/kavex
    of this repository, else `kavex` on PATH."""
    if binary:
        return binary
    if os.environ.get("KAVEX_BINARY"):
        return os.environ["KAVEX_BINARY"]
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    built = os.path.join(repo, "build", "bin", "kavex")
    if os.path.exists(built):
        return built
    found = shutil.which("kavex")
    if not found:
        raise FileNotFoundError("kavex program not found: build the tree or set KAVEX_BINARY")
    return found


class KavexServer:
    """One `kavex gym` process on a free port of 127.0.0.1."""

    def __init__(self, binary=None, port=None, extra_args=(), log_path=None, http_port=None):
        """http_port: serve the web viewer of the match on that port; None
        (the default) runs headless, so that servers side by side do not
        compete for the viewer's port."""
        self.binary = find_binary(binary)
        self.port = port or _free_port()
        self.address = "127.0.0.1:%d" % self.port
        viewer = ["--headless"] if http_port is None else ["--http-port", str(http_port)]
        self._args = [self.binary, "gym", "--grpc-port", str(self.port), "--quiet", *viewer, *extra_args]
        self._log_path = log_path
        self._process = None
        self.start()

    def start(self, timeout=30.0):
        log = open(self._log_path, "ab") if self._log_path else subprocess.DEVNULL
        self._process = subprocess.Popen(self._args, stdout=subprocess.DEVNULL, stderr=log)
        if log is not subprocess.DEVNULL:
            log.close()
        channel = grpc.insecure_channel(self.address)
        try:
            grpc.channel_ready_future(channel).result(timeout=timeout)
        except grpc.FutureTimeoutError:
            self.stop()
            raise RuntimeError("kavex gym did not start on %s" % self.address)
        finally:
            channel.close()

    def restart(self):
        self.stop()
        self.start()

    def pid(self):
        return self._process.pid if self._process else None

    def stop(self, timeout=10.0):
        if self._process is None:
            return
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._process = None


class KavexEnv:
    """One match driven turn by turn (see the top of this module).

    address:   "host:port" of a running `kavex gym`; None starts one (owned by
               the environment, stopped by close(), and restarted by reset()
               after a match that is over, since a match ends for good)
    side:      the side the reward is computed for ("home" or "away")
    reward_fn: reward_fn(previous_snapshot, snapshot, outcome, side) -> float
    max_steps: steps after which `truncated` is set; None: never
    """

    metadata = {"render_modes": []}

    def __init__(self, address=None, side="home", reward_fn=None, max_steps=None, timeout=30.0, binary=None,
                 server_args=()):
        self._server = None
        if address is None:
            self._server = KavexServer(binary=binary, extra_args=server_args)
            address = self._server.address
        self.address = address
        self.side = HOME if str(side).lower() in ("home", str(HOME)) else AWAY
        self.reward_fn = reward_fn or goal_difference_reward
        self.max_steps = max_steps
        self.timeout = timeout
        self.np_random = np.random.default_rng()
        self._channel = None
        self._stub = None
        self._session = None
        self._snapshot = None
        self._steps = 0
        self._over = False
        self._connect()

    def _connect(self):
        if self._channel is not None:
            self._channel.close()
        self._channel = grpc.insecure_channel(self.address)
        self._stub = rl_grpc.RLAssistantStub(self._channel)

    @property
    def channel(self):
        """The gRPC channel to the server (for the Remote service, say)."""
        return self._channel

    @property
    def snapshot(self):
        return self._snapshot

    def reset(self, seed=None, options=None):
        if seed is not None:
            self.np_random = np.random.default_rng(seed)
        self._close_session()
        if self._over and self._server is not None:
            self._channel.close()
            self._server.restart()
            self._connect()
        self._session = self._stub.StartSession(rl.RLSessionConfig())
        try:
            first = next(self._session)
        except grpc.RpcError as e:
            self._session = None
            raise RuntimeError("kavex: the session could not start: %s" % e.details()) from e
        self._snapshot = first
        self._steps = 0
        self._over = first.state == OVER
        return observe(first), {"snapshot": first}

    def step(self, actions):
        if self._session is None:
            raise RuntimeError("kavex: step() before reset()")
        request = to_players_orders(actions)
        outcome = self._stub.SendPlayersOrders(request, timeout=self.timeout)
        snapshot = outcome.game_snapshot
        reward = self.reward_fn(self._snapshot, snapshot, outcome, self.side)
        self._snapshot = snapshot
        self._steps += 1
        terminated = snapshot.state == OVER
        self._over = self._over or terminated
        truncated = self.max_steps is not None and self._steps >= self.max_steps and not terminated
        info = {"snapshot": snapshot, "score_changed": outcome.score_changed,
                "shot_clock_expired": outcome.shot_clock_expired,
                "goal_zone_timer_expired": outcome.goal_zone_timer_expired}
        return observe(snapshot), reward, terminated, truncated, info

    def reset_env(self):
        """Brings the bots' view up to date after changes made through the
        Remote service; returns the snapshot."""
        outcome = self._stub.ResetEnv(rl.RLResetConfig(), timeout=self.timeout)
        self._snapshot = outcome.game_snapshot
        return outcome.game_snapshot

    def _close_session(self):
        if self._session is not None:
            self._session.cancel()
            self._session = None

    def close(self):
        self._close_session()
        if self._channel is not None:
            self._channel.close()
            self._channel = None
        if self._server is not None:
            self._server.stop()
            self._server = None
