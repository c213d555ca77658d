"""The package as installed, and its parts that need no server."""
import io
import os
import sys
import unittest
from unittest import mock

import numpy as np

import kavex_gym
from kavex_gym import AGENTS, AWAY, HOME, action_space, observe, spaces, to_players_orders
from kavex_gym._stubs import rl_assistant_pb2 as rl
from kavex_gym._stubs import server_pb2 as game
from kavex_gym.scenarios import load_scenario, placement


class Installed(unittest.TestCase):
    def test_imported_from_the_virtual_environment_with_its_generated_stubs(self):
        venv = os.environ.get("KAVEX_TEST_VENV")
        if venv is None:
            self.skipTest("run through tests/run.py, which installs the package")
        self.assertTrue(os.path.realpath(kavex_gym.__file__).startswith(os.path.realpath(venv)), kavex_gym.__file__)
        self.assertTrue(os.path.realpath(rl.__file__).startswith(os.path.realpath(venv)), rl.__file__)
        source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.assertNotIn(source, [os.path.realpath(p) for p in sys.path if p])
        # The fields that seed a session and ask for the direct mode.
        config = rl.RLSessionConfig(seed=5, direct=True)
        self.assertTrue(config.HasField("seed"))
        self.assertFalse(rl.RLSessionConfig().HasField("seed"))

    def test_missing_program_names_both_places_looked_at(self):
        with mock.patch.dict(os.environ, {"PATH": "/nonexistent"}, clear=False):
            os.environ.pop("KAVEX_BINARY", None)
            with self.assertRaises(FileNotFoundError) as caught:
                kavex_gym.find_binary()
        self.assertIn("KAVEX_BINARY", str(caught.exception))
        self.assertIn("PATH", str(caught.exception))


class Wrappers(unittest.TestCase):
    """The one-line wrappers, against stand-ins of Gymnasium and PettingZoo
    (neither is installable here): the spaces are rebuilt with the
    libraries' constructors and every call reaches the environment."""

    def test_gymnasium_and_pettingzoo_wrappers_delegate_with_converted_spaces(self):
        import types
        made = []

        def space(kind):
            def build(*args, **kwargs):
                made.append(kind)
                return (kind, args, kwargs)
            return build

        gym_spaces = types.SimpleNamespace(Box=space("Box"), Discrete=space("Discrete"),
                                           MultiDiscrete=space("MultiDiscrete"), Dict=space("Dict"))

        class Env:
            def reset(self, seed=None, options=None):
                self.seeded = seed

        gymnasium = types.SimpleNamespace(Env=Env, spaces=gym_spaces)
        pettingzoo = types.SimpleNamespace(ParallelEnv=object)

        class Inner:
            metadata, render_mode, possible_agents, agents = {}, None, ["home_1"], []
            observation_space, action_space = kavex_gym.observation_space(), action_space(2)

            def __init__(self):
                self.calls = []

            def reset(self, seed=None, options=None):
                self.calls.append(("reset", seed, options))
                self.agents = ["home_1"]
                return "obs", {}

            def step(self, a):
                self.calls.append(("step", a))
                return "stepped"

            def close(self):
                self.calls.append(("close",))

        with mock.patch.dict(sys.modules, {"gymnasium": gymnasium, "gymnasium.spaces": gym_spaces,
                                           "pettingzoo": pettingzoo}):
            inner = Inner()
            env = kavex_gym.gymnasium_env(inner)
            self.assertEqual(env.action_space[0], "Dict")
            self.assertEqual(sorted(env.action_space[1][0]), ["kind", "params"])
            self.assertEqual(env.reset(seed=3), ("obs", {}))
            self.assertEqual(env.seeded, 3)
            self.assertEqual(env.step("a"), "stepped")
            env.close()

            parallel = Inner()
            parallel.observation_space = lambda agent: kavex_gym.observation_space()
            parallel.action_space = lambda agent: kavex_gym.single_action_space()
            pz = kavex_gym.pettingzoo_env(parallel)
            pz.reset(seed=1)
            self.assertEqual(pz.agents, ["home_1"])
            self.assertEqual(pz.action_space("home_1")[0], "Dict")
        self.assertIn("MultiDiscrete", made)
        self.assertIn("Discrete", made)
        self.assertEqual(inner.calls, [("reset", 3, None), ("step", "a"), ("close",)])


class Spaces(unittest.TestCase):
    def test_samples_are_contained_and_seeded(self):
        cases = [spaces.Box(-1, 1, (3, 2)), spaces.Box(-1, 21, (), np.int64), spaces.Discrete(5),
                 spaces.Discrete(3, start=2), spaces.MultiDiscrete([5, 2, 3]), action_space(4),
                 kavex_gym.observation_space()]
        for space in cases:
            with self.subTest(space=repr(space)):
                space.seed(11)
                first = [space.sample() for _ in range(20)]
                for x in first:
                    self.assertTrue(space.contains(x), x)
                    self.assertIn(x, space)
                space.seed(11)
                again = [space.sample() for _ in range(20)]
                for a, b in zip(first, again):
                    if isinstance(a, dict):
                        for key in a:
                            np.testing.assert_array_equal(a[key], b[key])
                    else:
                        np.testing.assert_array_equal(a, b)

    def test_contains_refuses_what_lies_outside(self):
        box = spaces.Box(np.array([0, -1], np.float32), np.array([1, 1], np.float32), (2,), np.float32)
        discrete = spaces.MultiDiscrete([5, 5])
        cases = [(box, np.array([0.5, 0.0], np.float32), True), (box, np.array([1.5, 0.0], np.float32), False),
                 (box, np.array([0.5], np.float32), False), (box, np.array([0.5, 0.0], np.float64), False),
                 (discrete, np.array([4, 0]), True), (discrete, np.array([5, 0]), False),
                 (discrete, np.array([1.0, 0.0]), False), (spaces.Discrete(3), 3, False),
                 (spaces.Discrete(3), np.int64(2), True),
                 (spaces.Dict({"a": spaces.Discrete(2)}), {"a": 1}, True),
                 (spaces.Dict({"a": spaces.Discrete(2)}), {"a": 1, "b": 0}, False)]
        for space, x, want in cases:
            with self.subTest(space=repr(space), x=x):
                self.assertEqual(space.contains(x), want)
        self.assertEqual(box.shape, (2,))
        self.assertEqual(box.dtype, np.float32)
        np.testing.assert_array_equal(discrete.nvec, [5, 5])


def action(kinds, params):
    return {"kind": np.asarray(kinds), "params": np.asarray(params, dtype=np.float64)}


class Actions(unittest.TestCase):
    agents = ["home_1", "home_10", "away_5"]

    def test_every_kind_becomes_its_order(self):
        request = to_players_orders(action([4, 2, 3], [[0, 1, 0.5], [-0.5, 0, 1], [9, 9, 9]]), self.agents,
                                    extra={"away_2": [game.Order()]})
        entries = [(e.team_side, e.number, e.orders[0].WhichOneof("action")) for e in request.players_orders]
        self.assertEqual(entries, [(HOME, 1, "jump"), (HOME, 10, "kick"), (AWAY, 5, "catch"), (AWAY, 2, None)])
        jump, kick = request.players_orders[0].orders[0].jump, request.players_orders[1].orders[0].kick
        self.assertEqual((jump.velocity.direction.x, jump.velocity.direction.y, jump.velocity.speed), (0, 100, 100))
        self.assertEqual((kick.velocity.direction.x, kick.velocity.direction.y, kick.velocity.speed), (-100, 0, 400))
        move = to_players_orders(action([0, 1, 0], np.zeros((3, 3)) + [1, 0, 0.25]), self.agents)
        self.assertEqual(len(move.players_orders), 1)
        self.assertEqual(move.players_orders[0].orders[0].move.velocity.speed, 25)
        self.assertEqual(len(to_players_orders(None, self.agents).players_orders), 0)

    def test_invalid_actions_are_refused_with_the_offending_index(self):
        good = [[1, 0, 1]] * 3
        cases = [
            ("not a dict", np.zeros((3, 4)), "expected a dict"),
            ("missing key", {"kind": np.zeros(3, int)}, "expected a dict"),
            ("kind shape", action([1, 1], good), "action['kind']: expected shape (3,)"),
            ("params shape", action([1, 1, 1], [[1, 0]] * 3), "action['params']: expected shape (3, 3)"),
            ("kind out of range", action([1, 7, 1], good), "action['kind'][1] (home_10): 7 is not one of 0..4"),
            ("negative kind", action([1, 1, -1], good), "action['kind'][2] (away_5): -1"),
            ("fractional kind", action([1.5, 1, 1], good), "action['kind'][0] (home_1)"),
            ("missing parameter", action([1, 1, 2], [[1, 0, 1], [1, 0, 1], [np.nan, 0, 1]]),
             "action['params'][2] (away_5): kick needs dx, dy and speed"),
            ("speed out of range", action([1, 1, 1], [[1, 0, 1], [1, 0, 1.5], [1, 0, 1]]),
             "action['params'][1, 2] (home_10): speed 1.5 out of range [0, 1]"),
            ("direction out of range", action([1, 1, 1], [[-2, 0, 1], [1, 0, 1], [1, 0, 1]]),
             "action['params'][0, 0] (home_1): dx -2.0 out of range"),
            ("no direction", action([1, 4, 1], [[1, 0, 1], [0, 0, 1], [1, 0, 1]]),
             "action['params'][1] (home_10): jump needs a direction"),
        ]
        for name, bad, message in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError) as caught:
                    to_players_orders(bad, self.agents)
                self.assertIn(message, str(caught.exception))
        # Parameters of none and catch are not read.
        to_players_orders(action([0, 3, 0], [[np.nan] * 3] * 3), self.agents)


class Observations(unittest.TestCase):
    def test_observation_is_normalised_in_a_fixed_order(self):
        s = game.GameSnapshot(turn=3000)
        s.home_team.side, s.away_team.side = HOME, AWAY
        p = s.away_team.players.add(number=2, team_side=AWAY)
        p.position.x, p.position.y = 15000, 2500
        p.velocity.direction.x, p.velocity.speed = -100, 50
        s.ball.position.x, s.ball.position.y = 10000, 5000
        s.ball.velocity.direction.y, s.ball.velocity.speed = 100, 200
        s.ball.holder.CopyFrom(p)
        s.shot_clock.team_side, s.shot_clock.remaining_turns = AWAY, 150
        obs = observe(s)
        np.testing.assert_allclose(obs["players"][12], [0.75, 0.25, -0.5, 0])
        self.assertEqual(obs["present"].tolist(), [0] * 12 + [1] + [0] * 9)
        np.testing.assert_allclose(obs["ball"], [0.5, 0.5, 0, 0.5])
        self.assertEqual(int(obs["holder"]), 12)
        np.testing.assert_allclose(obs["clock"], [0.5, 0.5, -1])
        self.assertTrue(kavex_gym.observation_space().contains(obs))
        self.assertEqual(AGENTS[12], "away_2")


class Scenarios(unittest.TestCase):
    def test_built_in_scenarios_load_and_place_every_player(self):
        self.assertEqual(set(kavex_gym.builtin_scenarios()),
                         {"empty_goal", "run_to_score_with_keeper", "3_vs_1_with_keeper", "full_match"})
        for name in kavex_gym.builtin_scenarios():
            with self.subTest(name):
                scenario = load_scenario(name)
                placed = placement(scenario, np.random.default_rng(0))
                if scenario["kickoff"]:
                    self.assertIsNone(placed)
                    continue
                players, (bx, by, holder) = placed
                self.assertEqual(set(players), set(AGENTS))
                x, y, fx, fy = players[holder]
                self.assertEqual((bx, by), (x + 200 * fx, y + 200 * fy))

    def test_the_seed_draws_the_jitter(self):
        scenario = load_scenario("empty_goal")
        a = placement(scenario, np.random.default_rng(1))
        self.assertEqual(a, placement(scenario, np.random.default_rng(1)))
        self.assertNotEqual(a, placement(scenario, np.random.default_rng(2)))

    def test_faulty_scenarios_are_refused(self):
        base = {"players": {"home_10": {"position": [15000, 5000]}}, "ball": {"holder": "home_10"},
                "controlled": ["home_10"]}
        cases = [({"controlled": ["home_12"]}, "not a player"),
                 ({"scripted": ["home_10"]}, "both controlled and scripted"),
                 ({"end_on": ["offside"]}, "unknown end condition"),
                 ({"ball": {"holder": "home_9"}}, "is not placed"),
                 ({"players": {"home_10": {}}}, "needs a position")]
        for change, message in cases:
            with self.subTest(message):
                with self.assertRaises(ValueError) as caught:
                    load_scenario(dict(base, **change))
                self.assertIn(message, str(caught.exception))
        with self.assertRaises(ValueError) as caught:
            load_scenario("no_such_scenario")
        self.assertIn("empty_goal", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
