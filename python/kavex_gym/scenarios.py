"""Scenarios: the situation an episode starts from and how it ends.

A scenario is a JSON file (the built-in ones are in kavex_gym/scenarios/;
pass your own as a path or as a dict of the same form):

    {
      "description": "...",
      "attacking_side": "home",            # the side whose goal is success
      "controlled": ["home_10"],           # the players the policy drives ("all": 22)
      "scripted": ["away_1", "away_5"],    # players that follow the scripted rules
      "players": {                         # where players stand at the start
        "home_10": {"position": [15000, 5000], "facing": [1, 0]}
      },
      "ball": {"holder": "home_10"},       # or {"position": [x, y]}: a free ball at rest
      "jitter": {"players": ["home_10"], "x": 1000, "y": 1500},
      "turn_limit": 100,                   # steps before `truncated`; null: none
      "end_on": ["goal", "loss_of_ball"],  # what ends the episode (`terminated`)
      "kickoff": false                     # true: the kick-off placement, nobody parked
    }

Positions are field units (x 0..20000 towards the away goal, y 0..10000).
`facing` is the direction a player looks at the start (a kick's strength
depends on it); by default towards the opponent's goal. Players the file
does not place stand in a row along the touchlines of the home half
(home players at y = 300, away players at y = 9700), out of the play. A
goalkeeper stays on its goal line whatever the file says (the match keeps
it there), and field players cannot stand in a goal zone (1400 around each
goal). `jitter` moves the named players by a random offset up to x and y
units, drawn from the episode's seed. The ball held by a player lies 200
units ahead of it, in its facing direction.

An episode ends (`terminated`) on a goal, on the loss of the ball (a player
of the other side than `attacking_side` holds it) when `end_on` lists them,
and when the match is over; it is `truncated` after `turn_limit` steps.
"""
import copy
import json
import math
import os

from .observation import AGENTS, AWAY, HOME, agent_key

SCENARIO_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scenarios")
BALL_HOLDING_DISTANCE = 200
END_CONDITIONS = ("goal", "loss_of_ball")


def builtin_scenarios():
    """The names of the built-in scenarios."""
    return sorted(name[:-5] for name in os.listdir(SCENARIO_DIR) if name.endswith(".json"))


def load_scenario(scenario):
    """A scenario, checked, from a built-in name, a path to a JSON file or a
    dict; raises ValueError naming what is wrong."""
    if isinstance(scenario, dict):
        data, name = copy.deepcopy(scenario), scenario.get("name", "custom")
    else:
        path = scenario
        if not os.path.sep in scenario and not scenario.endswith(".json"):
            path = os.path.join(SCENARIO_DIR, scenario + ".json")
            if not os.path.exists(path):
                raise ValueError("unknown scenario %r (built in: %s)" % (scenario, ", ".join(builtin_scenarios())))
        with open(path) as f:
            data = json.load(f)
        name = os.path.splitext(os.path.basename(path))[0]
    data.setdefault("name", name)
    data.setdefault("description", "")
    data.setdefault("attacking_side", "home")
    data.setdefault("controlled", "all")
    data.setdefault("scripted", [])
    data.setdefault("players", {})
    data.setdefault("ball", None)
    data.setdefault("jitter", None)
    data.setdefault("turn_limit", None)
    data.setdefault("end_on", [])
    data.setdefault("kickoff", False)
    if data["attacking_side"] not in ("home", "away"):
        raise ValueError("scenario %s: attacking_side must be home or away" % name)
    if data["controlled"] == "all":
        data["controlled"] = list(AGENTS)
    for field in ("controlled", "scripted"):
        for agent in data[field]:
            agent_key(agent)
    both = set(data["controlled"]) & set(data["scripted"])
    if both:
        raise ValueError("scenario %s: %s both controlled and scripted" % (name, ", ".join(sorted(both))))
    for agent, place in data["players"].items():
        agent_key(agent)
        if len(place.get("position", ())) != 2:
            raise ValueError("scenario %s: %s needs a position [x, y]" % (name, agent))
    for cond in data["end_on"]:
        if cond not in END_CONDITIONS:
            raise ValueError("scenario %s: unknown end condition %r (%s)" % (name, cond, ", ".join(END_CONDITIONS)))
    ball = data["ball"]
    if ball is not None and "holder" not in ball and len(ball.get("position", ())) != 2:
        raise ValueError("scenario %s: the ball needs a holder or a position [x, y]" % name)
    if ball is not None and "holder" in ball and ball["holder"] not in data["players"]:
        raise ValueError("scenario %s: the ball's holder %s is not placed" % (name, ball["holder"]))
    return data


def _default_facing(side):
    return (1.0, 0.0) if side == HOME else (-1.0, 0.0)


def _parked(side, number):
    return [1800 + 800 * (number - 2), 300 if side == HOME else 9700]


def placement(scenario, rng):
    """Where everything goes for one episode: (players, ball), players a dict
    agent -> (x, y, fx, fy) for every player, ball (x, y, holder or None).
    For a kick-off scenario, None: the match's own kick-off placement."""
    if scenario["kickoff"]:
        return None
    jitter = scenario["jitter"] or {}
    jittered = set(jitter.get("players", ()))
    players = {}
    for agent in AGENTS:
        side, number = agent_key(agent)
        place = scenario["players"].get(agent)
        if place is None:
            x, y = _parked(side, number)
            fx, fy = _default_facing(side)
        else:
            x, y = place["position"]
            fx, fy = place.get("facing", _default_facing(side))
            if agent in jittered:
                x += rng.uniform(-1, 1) * jitter.get("x", 0)
                y += rng.uniform(-1, 1) * jitter.get("y", 0)
        players[agent] = (int(round(x)), int(round(y)), float(fx), float(fy))
    ball = scenario["ball"]
    if ball is None:
        placed_ball = (10000, 5000, None)
    elif "holder" in ball:
        x, y, fx, fy = players[ball["holder"]]
        norm = math.hypot(fx, fy) or 1.0
        placed_ball = (int(round(x + fx / norm * BALL_HOLDING_DISTANCE)),
                       int(round(y + fy / norm * BALL_HOLDING_DISTANCE)), ball["holder"])
    else:
        placed_ball = (int(ball["position"][0]), int(ball["position"][1]), None)
    return players, placed_ball


def attacking(scenario):
    return HOME if scenario["attacking_side"] == "home" else AWAY
