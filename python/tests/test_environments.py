"""The environments against the real program (KAVEX_BINARY).

Most cases use the direct mode (no bots) to keep the run short; the
equivalence of the two modes is a case of its own.
"""
import contextlib
import io
import unittest
import urllib.request

import numpy as np

from kavex_gym import (AGENTS, AWAY, CATCH, HOME, JUMP, KICK, MOVE, NONE, KavexEnv, KavexParallelEnv,
                       KavexVectorEnv, load_scenario)
from kavex_gym._stubs import remote_pb2, remote_pb2_grpc
from kavex_gym._stubs import server_pb2 as game
from kavex_gym.render import SHAPE, ball_pixel


def find(snapshot, side, number):
    for p in (snapshot.home_team if side == HOME else snapshot.away_team).players:
        if p.number == number:
            return p
    return None


def act(n, **kinds):
    """An action for n players: kinds maps an index to (kind, dx, dy, speed)."""
    a = {"kind": np.zeros(n, dtype=np.int64), "params": np.zeros((n, 3), dtype=np.float32)}
    for i, (kind, dx, dy, speed) in kinds.items():
        a["kind"][int(i[1:])] = kind
        a["params"][int(i[1:])] = (dx, dy, speed)
    return a


def assert_same_observation(test, a, b, step):
    for key in a:
        test.assertTrue(np.array_equal(a[key], b[key]), "step %d: %s differs" % (step, key))


# A long episode of the empty goal that only the turn limit ends.
LONG_EMPTY_GOAL = dict(load_scenario("empty_goal"), turn_limit=1000, end_on=[], name="long_empty_goal")


class FullMatch(unittest.TestCase):
    def test_spaces_contain_every_observation_and_the_match_ends_on_its_last_turn(self):
        env = KavexEnv(direct=True)
        try:
            self.assertEqual(env.action_space["kind"].shape, (22,))
            env.action_space.seed(3)
            obs, info = env.reset(seed=3)
            self.assertTrue(env.observation_space.contains(obs))
            # Kick-off: every player at its starting place, the ball at the centre, turn 1, 0-0.
            s = info["snapshot"]
            self.assertEqual((s.turn, s.home_team.score, s.away_team.score), (1, 0, 0))
            self.assertEqual((s.ball.position.x, s.ball.position.y, s.ball.HasField("holder")), (10000, 5000, False))
            self.assertEqual((find(s, HOME, 7).position.x, find(s, HOME, 7).position.y), (5000, 3800))
            for _ in range(300):
                obs, reward, terminated, truncated, info = env.step(env.action_space.sample())
                self.assertTrue(env.observation_space.contains(obs), obs)
                self.assertFalse(terminated or truncated)
                self.assertIsInstance(reward, float)
            self.assertEqual(info["snapshot"].turn, 301)

            remote = remote_pb2_grpc.RemoteStub(env.channel)
            remote.SetGameProperties(remote_pb2.GameProperties(turn=5999), timeout=30)
            env.unwrapped._match.rl.ResetEnv(__import__("kavex_gym")._stubs.rl_assistant_pb2.RLResetConfig())
            _, _, terminated, truncated, info = env.step(None)
            self.assertEqual((terminated, truncated, info["end"]), (True, False, "over"))
            # A match ends for good: the next reset starts a new server.
            obs, info = env.reset()
            self.assertEqual((info["snapshot"].state, info["snapshot"].turn), (game.GameSnapshot.LISTENING, 1))
        finally:
            env.close()


class Actions(unittest.TestCase):
    def test_move_kick_catch_and_jump_reach_the_match_and_invalid_ones_play_nothing(self):
        # home_10 holds the ball facing the away goal; the goalkeeper home_1 is controlled too.
        scenario = dict(load_scenario("empty_goal"), jitter=None, end_on=[], controlled=["home_1", "home_10"],
                        players={"home_10": {"position": [12000, 5000], "facing": [1, 0]},
                                 "home_1": {"position": [0, 5000]}})
        env = KavexEnv(scenario=scenario, direct=True)
        try:
            obs, info = env.reset(seed=1)
            self.assertEqual(int(obs["holder"]), AGENTS.index("home_10"))
            turn = info["snapshot"].turn

            for bad in (act(3), {"kind": np.array([1, 9]), "params": np.zeros((2, 3))},
                        act(2, i1=(MOVE, 1, 0, 2.0)), act(2, i1=(KICK, np.nan, 0, 1))):
                with self.assertRaises(ValueError):
                    env.step(bad)
            self.assertEqual(env.snapshot.turn, turn)  # nothing was played

            obs, _, _, _, info = env.step(act(2, i1=(MOVE, 0, 1, 1.0), i0=(JUMP, 0, 1, 1.0)))
            s = info["snapshot"]
            self.assertEqual(s.turn, turn + 1)
            self.assertEqual(find(s, HOME, 10).position.y, 5100)
            self.assertTrue(find(s, HOME, 1).is_jumping)

            held = env.snapshot.ball.position
            _, _, _, _, info = env.step(act(2, i1=(KICK, 1, 0, 0.5)))
            ball = info["snapshot"].ball
            self.assertFalse(ball.HasField("holder"))
            self.assertGreater(ball.velocity.speed, 0)
            self.assertGreater(ball.position.x, held.x + 100)

            # Run after the ball and catch it.
            for _ in range(100):
                obs, _, _, _, info = env.step(act(2, i1=(CATCH, 0, 0, 0)))
                if int(obs["holder"]) == AGENTS.index("home_10"):
                    break
                p, b = find(info["snapshot"], HOME, 10).position, info["snapshot"].ball.position
                env.step(act(2, i1=(MOVE, (b.x - p.x) / 20000, (b.y - p.y) / 10000, 1.0)))
            self.assertEqual(int(obs["holder"]), AGENTS.index("home_10"))
        finally:
            env.close()


class Seeds(unittest.TestCase):
    def test_same_seed_same_actions_same_observations_and_other_seeds_differ(self):
        envs = [KavexEnv(scenario=LONG_EMPTY_GOAL, direct=True) for _ in range(3)]
        try:
            firsts = [env.reset(seed=seed)[0] for env, seed in zip(envs, (7, 7, 8))]
            assert_same_observation(self, firsts[0], firsts[1], 0)
            self.assertFalse(np.array_equal(firsts[0]["players"], firsts[2]["players"]))
            for env in envs:
                env.action_space.seed(99)
            differed = False
            for step in range(1, 501):
                results = [env.step(env.action_space.sample()) for env in envs[:2]]
                assert_same_observation(self, results[0][0], results[1][0], step)
                if step <= 20:
                    other = envs[2].step(envs[2].action_space.sample())[0]
                    differed = differed or not np.array_equal(other["ball"], results[0][0]["ball"])
            self.assertTrue(differed)
            # A seeded reset of a used environment gives the start of a fresh one.
            again, _ = envs[0].reset(seed=7)
            assert_same_observation(self, again, firsts[1], 0)
        finally:
            for env in envs:
                env.close()

    def test_direct_mode_plays_the_same_turns_as_the_bots(self):
        bots, direct = KavexEnv(scenario=LONG_EMPTY_GOAL), KavexEnv(scenario=LONG_EMPTY_GOAL, direct=True)
        try:
            a, b = bots.reset(seed=21)[0], direct.reset(seed=21)[0]
            assert_same_observation(self, a, b, 0)
            rng = np.random.default_rng(5)
            for step in range(1, 151):
                action = {"kind": rng.integers(0, 5, size=1), "params": rng.uniform([-1, -1, 0], [1, 1, 1], (1, 3))}
                a, b = bots.step(action)[0], direct.step(action)[0]
                assert_same_observation(self, a, b, step)
            self.assertEqual(bots.snapshot, direct.snapshot)
        finally:
            bots.close()
            direct.close()


class Scenarios(unittest.TestCase):
    def test_each_built_in_scenario_starts_as_described_and_ends_on_its_condition(self):
        env = KavexEnv(scenario="empty_goal", direct=True)
        try:
            # Empty goal: the attacker holds the ball, the goalkeeper at the post; a shot scores.
            obs, info = env.reset(seed=4)
            s = info["snapshot"]
            me = find(s, HOME, 10)
            self.assertLessEqual(abs(me.position.x - 15000), 1000)
            self.assertLessEqual(abs(me.position.y - 5000), 1500)
            self.assertEqual((s.ball.holder.team_side, s.ball.holder.number), (HOME, 10))
            self.assertEqual((find(s, AWAY, 1).position.x, find(s, AWAY, 1).position.y), (20000, 3700))
            self.assertEqual((find(s, AWAY, 7).position.x, find(s, AWAY, 7).position.y), (1800 + 800 * 5, 9700))
            dx, dy = 20000 - me.position.x, 5800 - me.position.y
            norm = np.hypot(dx, dy)
            _, reward, terminated, truncated, info = env.step(act(1, i0=(KICK, dx / norm, dy / norm, 1.0)))
            for _ in range(100):
                if terminated or truncated:
                    break
                _, reward, terminated, truncated, info = env.step(act(1))
            self.assertEqual((terminated, info["end"], info["success"], reward), (True, "goal", True, 1.0))

            # One defender and a goalkeeper: standing still loses the ball to the defender.
            obs, info = env.reset(options={"scenario": "run_to_score_with_keeper"})
            self.assertEqual(info["scenario"], "run_to_score_with_keeper")
            s = info["snapshot"]
            self.assertEqual((s.ball.holder.team_side, s.ball.holder.number), (HOME, 10))
            self.assertLess(find(s, HOME, 10).position.x, find(s, AWAY, 5).position.x)
            for _ in range(200):
                _, reward, terminated, truncated, info = env.step(act(1))
                if terminated or truncated:
                    break
            self.assertEqual((terminated, info["end"], info["success"]), (True, "loss_of_ball", False))
            self.assertEqual(info["snapshot"].ball.holder.team_side, AWAY)
        finally:
            env.close()

        env = KavexEnv(scenario="3_vs_1_with_keeper", direct=True, max_steps=30)
        try:
            self.assertEqual(env.action_space["kind"].shape, (3,))
            _, info = env.reset(seed=2)
            s = info["snapshot"]
            self.assertEqual([int(round(find(s, HOME, n).position.y / 2500)) for n in (9, 10, 11)], [1, 2, 3])
            self.assertEqual((s.ball.holder.team_side, s.ball.holder.number), (HOME, 10))
            # Running back, away from the defender, until the turn limit.
            back = act(3, i0=(MOVE, -1, 0, 1), i1=(MOVE, -1, 0, 1), i2=(MOVE, -1, 0, 1))
            steps = 0
            terminated = truncated = False
            while not (terminated or truncated):
                _, _, terminated, truncated, info = env.step(back)
                steps += 1
            self.assertEqual((steps, terminated, truncated), (30, False, True))
        finally:
            env.close()


class Rendering(unittest.TestCase):
    def test_rgb_array_shows_the_ball_where_it_is(self):
        scenario = dict(LONG_EMPTY_GOAL, jitter=None)
        env = KavexEnv(scenario=scenario, direct=True, render_mode="rgb_array")
        try:
            env.reset(seed=0)
            image = env.render()
            self.assertEqual((image.shape, image.dtype), (SHAPE, np.uint8))
            before = ball_pixel(image)
            self.assertIsNotNone(before)
            env.step(act(1, i0=(KICK, 0, 1, 1.0)))  # straight up the field's width
            env.step(act(1))
            after = ball_pixel(env.render())
            b = env.snapshot.ball.position
            self.assertLess(after[0], before[0] - 10)  # up in the image
            self.assertAlmostEqual(after[1], b.x / 50, delta=1.5)
            self.assertAlmostEqual(after[0], 20 + (10000 - b.y) / 50, delta=1.5)
        finally:
            env.close()

    def test_human_mode_tells_the_viewer_address_once(self):
        env = KavexEnv(scenario="empty_goal", direct=True, render_mode="human")
        try:
            env.reset(seed=0)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                env.render()
                env.step(act(1))
                env.render()
            lines = out.getvalue().splitlines()
            self.assertEqual(len(lines), 1, lines)
            address = lines[0].rsplit(" ", 1)[1]
            with urllib.request.urlopen(address, timeout=30) as page:
                self.assertEqual(page.status, 200)
        finally:
            env.close()


class Vector(unittest.TestCase):
    def test_batched_results_dict_infos_with_masks_and_next_step_autoreset(self):
        envs = KavexVectorEnv(2, scenario="empty_goal", direct=True, max_steps=3)
        try:
            self.assertEqual(envs.metadata["autoreset_mode"], "NextStep")
            self.assertEqual(envs.action_space["kind"].shape, (2, 1))
            obs, infos = envs.reset(seed=[3, 4])
            self.assertEqual(obs["players"].shape, (2, 22, 4))
            self.assertEqual(infos["scenario"].tolist(), ["empty_goal", "empty_goal"])
            self.assertEqual(infos["_scenario"].tolist(), [True, True])
            envs.action_space.seed(0)
            for step in range(3):
                obs, rewards, terminated, truncated, infos = envs.step(
                    {"kind": np.zeros((2, 1), np.int64), "params": np.zeros((2, 1, 3), np.float32)})
            self.assertEqual(truncated.tolist(), [True, True])
            self.assertEqual((rewards.shape, rewards.dtype), ((2,), np.float64))
            self.assertEqual(infos["success"].dtype, bool)
            self.assertEqual(infos["_success"].tolist(), [True, True])
            self.assertEqual(infos["snapshot"][0].turn, 4)
            # The next step resets both, ignoring the actions.
            obs, rewards, terminated, truncated, infos = envs.step(envs.action_space.sample())
            self.assertEqual((rewards.tolist(), terminated.tolist(), truncated.tolist()),
                             ([0.0, 0.0], [False, False], [False, False]))
            self.assertEqual(infos["_scenario"].tolist(), [True, True])
            self.assertEqual(infos["snapshot"][1].turn, 1)
            self.assertTrue(envs.single_observation_space.contains({k: v[0] for k, v in obs.items()}))
        finally:
            envs.close()


class Parallel(unittest.TestCase):
    def test_22_agents_play_100_steps_in_self_play(self):
        env = KavexParallelEnv(direct=True, max_steps=100)
        try:
            self.assertEqual(env.possible_agents, AGENTS)
            observations, infos = env.reset(seed=0)
            self.assertEqual(set(observations), set(AGENTS))
            self.assertEqual(int(observations["away_3"]["me"]), AGENTS.index("away_3"))
            home_policy = np.random.default_rng(1)
            steps = 0
            while env.agents:
                actions = {}
                for agent in env.agents:
                    if agent.startswith("home"):  # random moves
                        actions[agent] = {"kind": MOVE, "params": np.append(home_policy.uniform(-1, 1, 2), 1.0)}
                    else:  # an away policy of its own: run at the ball
                        me = observations[agent]["players"][observations[agent]["me"]]
                        ball = observations[agent]["ball"]
                        d = np.clip((ball[:2] - me[:2]) * [2, 1], -1, 1)
                        actions[agent] = {"kind": MOVE if np.any(d) else NONE, "params": np.append(d, 1.0)}
                observations, rewards, terminations, truncations, infos = env.step(actions)
                steps += 1
                for result in (observations, rewards, terminations, truncations, infos):
                    self.assertEqual(set(result), set(AGENTS))
                for agent in AGENTS:
                    self.assertTrue(env.observation_space(agent).contains(observations[agent]))
            self.assertEqual(steps, 100)
            self.assertTrue(all(truncations.values()))
            self.assertEqual(env.agents, [])
            self.assertEqual(env.snapshot.turn, 101)
        finally:
            env.close()

    def test_a_subset_of_agents_with_scripted_others(self):
        env = KavexParallelEnv(agents=["home_10", "home_9"], others="scripted", scenario="empty_goal", direct=True)
        try:
            self.assertEqual(env.possible_agents, ["home_9", "home_10"])
            self.assertIn("away_1", env.scripted)
            env.action_space("home_10").seed(0)
            observations, _ = env.reset(seed=5)
            self.assertEqual(set(observations), {"home_9", "home_10"})
            # The scripted away players run at the ball: some of them move.
            before = env.snapshot
            env.step({"home_10": env.action_space("home_10").sample()})
            moved = [n for n in range(2, 12)
                     if find(before, AWAY, n).position != find(env.snapshot, AWAY, n).position]
            self.assertTrue(moved)
            with self.assertRaises(ValueError) as caught:
                env.step({"home_10": {"kind": 9, "params": np.zeros(3)}})
            self.assertIn("home_10", str(caught.exception))
            with self.assertRaises(ValueError):
                env.step({"away_4": {"kind": 0, "params": np.zeros(3)}})
        finally:
            env.close()


class TrainingExample(unittest.TestCase):
    def test_a_tiny_run_prints_its_figures_and_saves_the_curve(self):
        try:
            import matplotlib  # noqa: F401
            import torch  # noqa: F401
        except ImportError:
            self.skipTest("python3-torch or python3-matplotlib missing")
        import json
        import os
        import subprocess
        import sys
        import tempfile
        script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "train.py")
        with tempfile.TemporaryDirectory() as out:
            png = os.path.join(out, "curve.png")
            run = subprocess.run([sys.executable, script, "--minutes", "0.01", "--batch", "64", "--episodes", "1",
                                  "--out", png, "--json"], capture_output=True, text=True, timeout=600)
            self.assertEqual(run.returncode, 0, run.stderr)
            figures = json.loads(run.stdout.strip().splitlines()[-1])
            self.assertGreaterEqual(figures["updates"], 1)
            self.assertIn(figures["random_success"], (0.0, 1.0))
            with open(png, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
