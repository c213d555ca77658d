"""kavex_gym against the real program (KAVEX_BINARY), plus its pure parts."""
import unittest

import numpy as np

import kavex_gym
from kavex_gym import AWAY, HOME, KavexEnv, KavexVectorEnv, observe, to_players_orders
from kavex_gym.env import game, goal_difference_reward, rl

import remote_pb2
import remote_pb2_grpc


def random_actions(rng):
    actions = np.empty((22, 3))
    actions[:, :2] = rng.uniform(-1, 1, size=(22, 2))
    actions[:, 2] = rng.uniform(0, 1, size=22)
    return actions


class PureParts(unittest.TestCase):
    def test_actions_forms(self):
        array = np.zeros((22, 3))
        array[4] = (3, 4, 0.5)      # home 5: direction (60, 80), speed 50
        array[11] = (1, 0, 1)       # away 1
        array[12] = (0, 0, 1)       # no direction: no order
        array[13] = (1, 0, np.nan)  # no speed: no order
        request = to_players_orders(array)
        got = [(e.team_side, e.number, e.orders[0].move.velocity.direction.x,
                e.orders[0].move.velocity.direction.y, e.orders[0].move.velocity.speed)
               for e in request.players_orders]
        self.assertEqual(got, [(HOME, 5, 60.0, 80.0, 50.0), (AWAY, 1, 100.0, 0.0, 100.0)])

        kick = game.Order()
        kick.kick.velocity.speed = 400
        request = to_players_orders({("away", 7): [kick], (HOME, 2): (0, -1, 1.0)})
        self.assertEqual([(e.team_side, e.number) for e in request.players_orders], [(AWAY, 7), (HOME, 2)])
        self.assertEqual(request.players_orders[0].orders[0].kick.velocity.speed, 400)
        self.assertEqual(request.players_orders[1].orders[0].move.velocity.direction.y, -100)

        self.assertEqual(len(to_players_orders(None).players_orders), 0)
        with self.assertRaises(ValueError):
            to_players_orders(np.zeros((11, 3)))

    def test_observation_is_normalised_in_a_fixed_order(self):
        s = game.GameSnapshot(turn=3000)
        s.home_team.side = HOME
        s.away_team.side = AWAY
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

    def test_default_reward_is_the_goal_difference_of_the_turn_from_one_side(self):
        def snap(home, away):
            s = game.GameSnapshot()
            s.home_team.score, s.away_team.score = home, away
            return s
        cases = [((0, 0), (1, 0), HOME, 1.0), ((0, 0), (1, 0), AWAY, -1.0),
                 ((2, 1), (2, 2), HOME, -1.0), ((2, 1), (2, 1), AWAY, 0.0)]
        for before, after, side, want in cases:
            self.assertEqual(goal_difference_reward(snap(*before), snap(*after), rl.TurnOutcome(), side), want)


class AgainstTheProgram(unittest.TestCase):
    def test_an_episode_runs_to_its_end_and_the_next_one_starts(self):
        env = KavexEnv(side="away")
        try:
            obs, info = env.reset(seed=3)
            self.assertEqual(obs["players"].shape, (22, 4))
            self.assertEqual(obs["present"].sum(), 22)
            first_turn = info["snapshot"].turn
            rng = np.random.default_rng(3)
            for _ in range(300):
                obs, reward, terminated, truncated, info = env.step(random_actions(rng))
                self.assertFalse(terminated or truncated)
                self.assertIsInstance(reward, float)
            self.assertEqual(info["snapshot"].turn, first_turn + 300)
            self.assertAlmostEqual(float(obs["clock"][0]), (first_turn + 300) / 6000, places=6)

            # Jump to the last turn with the Remote service; the next step ends it.
            remote = remote_pb2_grpc.RemoteStub(env.channel)
            remote.SetGameProperties(remote_pb2.GameProperties(turn=5999), timeout=30)
            self.assertEqual(env.reset_env().turn, 5999)
            _, _, terminated, truncated, info = env.step(None)
            self.assertTrue(terminated)
            self.assertFalse(truncated)
            self.assertEqual(info["snapshot"].state, game.GameSnapshot.OVER)

            # A match ends for good: reset() starts a new server for the next episode.
            obs, info = env.reset()
            self.assertEqual(info["snapshot"].state, game.GameSnapshot.LISTENING)
            self.assertEqual(info["snapshot"].turn, first_turn)
        finally:
            env.close()

    def test_two_environments_side_by_side(self):
        envs = KavexVectorEnv(2, max_steps=15)
        try:
            self.assertNotEqual(envs.envs[0].address, envs.envs[1].address)
            obs, infos = envs.reset(seed=0)
            self.assertEqual(obs["players"].shape, (2, 22, 4))
            rng = np.random.default_rng(0)
            for step in range(15):
                obs, rewards, terminated, truncated, infos = envs.step([random_actions(rng), None])
            self.assertEqual(rewards.shape, (2,))
            self.assertEqual(truncated.tolist(), [True, True])
            self.assertEqual([i["snapshot"].turn for i in infos], [infos[0]["snapshot"].turn] * 2)
            # Player home 2 moved in the first environment only.
            self.assertTrue(np.any(obs["players"][0] != obs["players"][1]))
            # Both start a new episode on the next step.
            obs, rewards, terminated, truncated, infos = envs.step([None, None])
            self.assertEqual(truncated.tolist(), [False, False])
        finally:
            envs.close()


if __name__ == "__main__":
    unittest.main()
