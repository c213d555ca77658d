"""KavexEnv: one Kavex match as a single-agent environment (Gymnasium API).

    env = KavexEnv(scenario="empty_goal")  # starts its own `kavex gym`
    obs, info = env.reset(seed=1)
    obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
    env.close()

The environment follows Gymnasium's Env without depending on it: `reset`,
`step` (the 5-tuple), `render`, `close`, `observation_space`,
`action_space`, `metadata`, `render_mode`, `np_random`, `spec` (None).

One policy drives the scenario's controlled players (all 22 in the full
match) through the action layout of kavex_gym.actions; the scenario's
scripted players follow the scripted rules; the others get no orders.

Seeds. `reset(seed=s)` seeds the environment's generator, which draws the
seed of the match's random choices and the scenario's jitter; later resets
without a seed go on from it. The match applies a turn's order sets by side
and number, so the same seed and the same actions give the same observations
bit for bit.

Episodes. Every reset places the players and the ball through the Remote
service (development mode): the ball and the players to their kick-off
places (this also ends a shot clock), four turns in which every player
turns to its facing direction at speed 0 (a goalkeeper's jump under way
ends), then the scenario's places, the turn 1 and the score 0-0. A match
that is over (the full match's 6000 turns) cannot go on: the next reset
restarts the environment's own server.
"""
import grpc
import numpy as np

from . import render as render_module
from ._stubs import physics_pb2 as physics
from ._stubs import remote_pb2 as remote
from ._stubs import remote_pb2_grpc as remote_grpc
from ._stubs import rl_assistant_pb2 as rl
from ._stubs import rl_assistant_pb2_grpc as rl_grpc
from ._stubs import server_pb2 as game
from .actions import action_space, to_players_orders
from .observation import AGENTS, AWAY, HOME, OVER, agent_key, observe, observation_space
from .scenarios import attacking, load_scenario, placement
from .scripted import scripted_orders
from .server import GymServerProcess, free_port

# Turns played at every reset so that no player keeps a velocity or a jump
# from the previous episode (a jump lasts three turns).
SETTLE_TURNS = 4


def goal_difference_reward(previous, snapshot, outcome, side):
    """The reward of the full match: the change of the goal difference in
    this turn, seen from `side`."""
    def diff(s):
        return int(s.home_team.score) - int(s.away_team.score)
    change = diff(snapshot) - diff(previous)
    return float(change if side == HOME else -change)


def _holder_side(snapshot):
    ball = snapshot.ball
    return ball.holder.team_side if ball.HasField("holder") else None


def episode_end(scenario, previous, snapshot, side):
    """(terminated, success, reason) for a step of `scenario` from `previous`
    to `snapshot`, success seen from `side`."""
    if snapshot.state == OVER:
        return True, False, "over"
    scored = (snapshot.home_team.score - previous.home_team.score,
              snapshot.away_team.score - previous.away_team.score)
    if "goal" in scenario["end_on"] and any(scored):
        ours = scored[0] if side == HOME else scored[1]
        return True, ours > 0, "goal"
    if "loss_of_ball" in scenario["end_on"]:
        holder = _holder_side(snapshot)
        if holder is not None and holder != attacking(scenario):
            return True, False, "loss_of_ball"
    return False, False, None


def scenario_reward(previous, snapshot, outcome, side):
    """The default reward: +1 for a goal of `side`, -1 for a goal against it,
    0 otherwise (a lost ball ends the episode without reward)."""
    return goal_difference_reward(previous, snapshot, outcome, side)


class Match:
    """The controller's connection to one `kavex gym`: the session, the
    Remote service and the placement of a scenario. Shared by the single-
    and multi-agent environments."""

    def __init__(self, address=None, binary=None, server_args=(), direct=False, timeout=30.0, viewer=False):
        self._server = None
        if address is None:
            self._server = GymServerProcess(binary=binary, extra_args=server_args,
                                       http_port=free_port() if viewer else None)
            address = self._server.address
        self.address = address
        self.direct = direct
        self.timeout = timeout
        self.snapshot = None
        self.over = False
        self._channel = None
        self._session = None
        self._connect()

    @property
    def viewer_address(self):
        if self._server is not None and self._server.http_port is not None:
            return "http://127.0.0.1:%d/" % self._server.http_port
        return None

    def _connect(self):
        if self._channel is not None:
            self._channel.close()
        self._channel = grpc.insecure_channel(self.address)
        self.rl = rl_grpc.RLAssistantStub(self._channel)
        self.remote = remote_grpc.RemoteStub(self._channel)

    @property
    def channel(self):
        return self._channel

    def start(self, seed, scenario, rng):
        """A new episode of `scenario`: a session when none is open (a new
        server when the match is over), then the placement. Returns the
        first snapshot."""
        if self.over and self._server is not None:
            self.close_session()
            self._channel.close()
            self._server.restart()
            self._connect()
            self.over = False
        if self._session is None:
            config = rl.RLSessionConfig(seed=seed, direct=self.direct)
            self._session = self.rl.StartSession(config)
            try:
                self.snapshot = next(self._session)
            except grpc.RpcError as e:
                self._session = None
                raise RuntimeError("kavex: the session could not start: %s" % e.details()) from e
        self._place(scenario, rng)
        # The seed takes effect from the episode's first turn on.
        outcome = self.rl.ResetEnv(rl.RLResetConfig(seed=seed), timeout=self.timeout)
        self.snapshot = outcome.game_snapshot
        self.over = self.snapshot.state == OVER
        return self.snapshot

    def _place(self, scenario, rng):
        t = self.timeout
        self.remote.ResetPlayerPositions(remote.ResetPlayerPositionsRequest(), timeout=t)
        places = placement(scenario, rng)
        settle = rl.PlayersOrders()
        for agent in AGENTS:
            side, number = agent_key(agent)
            fx, fy = (1.0, 0.0) if side == HOME else (-1.0, 0.0)
            if places is not None:
                fx, fy = places[0][agent][2:]
            order = game.Order()
            order.move.velocity.direction.x = fx * 100.0
            order.move.velocity.direction.y = fy * 100.0
            order.move.velocity.speed = 0.0
            settle.players_orders.add(team_side=side, number=number, orders=[order])
        for _ in range(SETTLE_TURNS):
            self.turn(settle)
        if places is not None:
            players, (bx, by, holder) = places
            for agent, (x, y, _, _) in players.items():
                side, number = agent_key(agent)
                self.remote.SetPlayerProperties(
                    remote.PlayerProperties(side=side, number=number, position=physics.Point(x=x, y=y)), timeout=t)
            ball = remote.BallProperties(position=physics.Point(x=bx, y=by))
            ball.velocity.direction.x, ball.velocity.direction.y, ball.velocity.speed = 0, 1, 0
            if holder is not None:
                side, number = agent_key(holder)
                ball.holder.team_side, ball.holder.number = side, number
            self.remote.SetBallProperties(ball, timeout=t)
        self.remote.SetGameProperties(remote.GameProperties(turn=1, home_score=0, away_score=0), timeout=t)

    def turn(self, request):
        """Plays one turn; returns the TurnOutcome."""
        outcome = self.rl.SendPlayersOrders(request, timeout=self.timeout)
        self.snapshot = outcome.game_snapshot
        self.over = self.over or self.snapshot.state == OVER
        return outcome

    def close_session(self):
        if self._session is not None:
            self._session.cancel()
            self._session = None

    def close(self):
        self.close_session()
        if self._channel is not None:
            self._channel.close()
            self._channel = None
        if self._server is not None:
            self._server.stop()
            self._server = None


class KavexEnv:
    """One match as a single-agent environment (see the top of this module).

    scenario:    a built-in scenario's name, a path to a scenario file or a
                 dict (kavex_gym.scenarios); "full_match" by default
    side:        the side the reward is computed for ("home" or "away");
                 the scenario's attacking side by default
    controlled:  the players the policy drives (names like "home_10");
                 the scenario's by default
    direct:      the assistant hands the order sets to the match in-process,
                 without its 22 bots (faster; the same turns)
    render_mode: None, "rgb_array" (render() returns the field as an image)
                 or "human" (the environment's server serves the web viewer;
                 render() prints its address once)
    max_steps:   steps after which `truncated` is set, overriding the
                 scenario's turn limit; None: the scenario's
    reward_fn:   reward_fn(previous_snapshot, snapshot, outcome, side) -> float
    address:     "host:port" of a running `kavex gym`; None starts one (owned
                 by the environment, stopped by close())
    binary:      the kavex program; else $KAVEX_BINARY, else `kavex` on PATH
    """

    metadata = {"render_modes": ["rgb_array", "human"], "render_fps": 20}
    spec = None

    def __init__(self, scenario="full_match", side=None, controlled=None, direct=False, render_mode=None,
                 max_steps=None, reward_fn=None, address=None, binary=None, server_args=(), timeout=30.0):
        if render_mode not in (None, "rgb_array", "human"):
            raise ValueError("render_mode must be None, 'rgb_array' or 'human', got %r" % (render_mode,))
        self.render_mode = render_mode
        self.scenario = load_scenario(scenario)
        self.controlled = list(controlled) if controlled is not None else list(self.scenario["controlled"])
        for agent in self.controlled:
            agent_key(agent)
        self.scripted = [a for a in self.scenario["scripted"] if a not in self.controlled]
        if side is not None and str(side).lower() not in ("home", "away"):
            raise ValueError("side must be 'home' or 'away', got %r" % (side,))
        self.side = attacking(self.scenario) if side is None else (HOME if str(side).lower() == "home" else AWAY)
        self.max_steps = max_steps
        self.reward_fn = reward_fn or scenario_reward
        self.observation_space = observation_space()
        self.action_space = action_space(len(self.controlled))
        self.np_random = np.random.default_rng()
        self._match = Match(address=address, binary=binary, server_args=server_args, direct=direct,
                            timeout=timeout, viewer=render_mode == "human")
        self._steps = 0
        self._told_viewer = False
        self._episode_scenario = self.scenario

    @property
    def channel(self):
        """The gRPC channel to the server (for the Remote service, say)."""
        return self._match.channel

    @property
    def address(self):
        return self._match.address

    @property
    def snapshot(self):
        return self._match.snapshot

    @property
    def unwrapped(self):
        return self

    def reset(self, seed=None, options=None):
        """Starts an episode. options: {"scenario": name, path or dict} plays
        another scenario for this episode (its controlled players must be
        as many as the action space's)."""
        if seed is not None:
            self.np_random = np.random.default_rng(seed)
        scenario = self.scenario
        if options and options.get("scenario") is not None:
            scenario = load_scenario(options["scenario"])
            if len(scenario["controlled"]) != len(self.controlled):
                raise ValueError("scenario %s controls %d players, this environment's actions are for %d" % (
                    scenario["name"], len(scenario["controlled"]), len(self.controlled)))
        self._episode_scenario = scenario
        self.scripted = [a for a in scenario["scripted"] if a not in self.controlled]
        server_seed = int(self.np_random.integers(2 ** 63))
        snapshot = self._match.start(server_seed, scenario, self.np_random)
        self._steps = 0
        return observe(snapshot), {"snapshot": snapshot, "scenario": scenario["name"]}

    def step(self, action):
        if self._match.snapshot is None:
            raise RuntimeError("kavex: step() before reset()")
        previous = self._match.snapshot
        extra = {agent: scripted_orders(previous, agent) for agent in self.scripted}
        request = to_players_orders(action, self.controlled, extra)  # raises before anything is sent
        outcome = self._match.turn(request)
        snapshot = outcome.game_snapshot
        reward = self.reward_fn(previous, snapshot, outcome, self.side)
        self._steps += 1
        terminated, success, reason = episode_end(self._episode_scenario, previous, snapshot, self.side)
        limit = self.max_steps if self.max_steps is not None else self._episode_scenario["turn_limit"]
        truncated = not terminated and limit is not None and self._steps >= limit
        info = {"snapshot": snapshot, "success": success, "end": reason,
                "score_changed": outcome.score_changed, "shot_clock_expired": outcome.shot_clock_expired,
                "goal_zone_timer_expired": outcome.goal_zone_timer_expired}
        return observe(snapshot), reward, terminated, truncated, info

    def render(self):
        if self.render_mode == "rgb_array":
            return render_module.draw(self._match.snapshot) if self._match.snapshot is not None else None
        if self.render_mode == "human" and not self._told_viewer:
            self._told_viewer = True
            address = self._match.viewer_address
            print("kavex: the match is shown by the web viewer at %s" % (
                address or "the HTTP port of the server at " + self._match.address))
        return None

    def close(self):
        self._match.close()
