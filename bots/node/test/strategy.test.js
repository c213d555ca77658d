// The strategy's decisions as a table: situation -> orders.
//
//   cd bots/node && npm test
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const strategy = require('../strategy');

const { HOME, AWAY } = strategy;

// A LISTENING snapshot shaped as team.js receives it: `home` and `away` as
// [number, x, y], the ball at `ball`, held by `holder` = [side, number].
function snapshot({ home = [], away = [], ball = [10000, 5000], ballVelocity = [[0, 100], 0], holder = null }) {
  const team = (side, players) => ({
    side,
    players: players.map(([number, x, y]) => {
      const [ix, iy] = strategy.startingPosition(side, number);
      return {
        number,
        team_side: side,
        position: { x, y },
        init_position: { x: ix, y: iy },
        velocity: { direction: { x: side === HOME ? 100 : -100, y: 0 }, speed: 0 },
        is_jumping: false,
      };
    }),
  });
  const s = {
    state: 'LISTENING',
    turn: 7,
    home_team: team(HOME, home),
    away_team: team(AWAY, away),
    ball: {
      position: { x: ball[0], y: ball[1] },
      velocity: { direction: { x: ballVelocity[0][0], y: ballVelocity[0][1] }, speed: ballVelocity[1] },
      holder: null,
    },
  };
  if (holder) s.ball.holder = strategy.findPlayer(s, holder[0], holder[1]);
  return s;
}

const kind = (order) => Object.keys(order)[0];
const velocityOf = (order) => order[kind(order)].velocity;

// Whether the order's direction points from `origin` to `target`.
function aimsAt(order, origin, target) {
  const { direction } = velocityOf(order);
  const want = Math.atan2(target[1] - origin[1], target[0] - origin[0]);
  return (
    Math.abs(Math.atan2(direction.y, direction.x) - want) < Math.PI / 180 &&
    Math.abs(Math.hypot(direction.x, direction.y) - 100) < 1e-6
  );
}

const KEEPER_AT_HOME = [[1, 0, 5000]];
const SHOOTER = snapshot({ home: [[9, 16500, 5000]], away: [[1, 20000, 6000]], ball: [16700, 5000], holder: [HOME, 9] });
const AWAY_SHOOTER = snapshot({ home: KEEPER_AT_HOME, away: [[10, 3000, 5000]], ball: [2800, 5000], holder: [AWAY, 10] });
const BLOCKED = snapshot({
  home: [[6, 8000, 5000], [10, 9000, 8000]],
  away: [[5, 8500, 5000]],
  ball: [8200, 5000],
  holder: [HOME, 6],
});

// [what, snapshot, side, number, debug text, order kinds, [origin, target, speed] of the first order or null]
const CASES = [
  ['the nearest player runs to the free ball and catches it',
    snapshot({ home: [[9, 9000, 5000], [11, 6000, 5000]], ball: [9500, 5000] }), HOME, 9,
    'chasing', ['move', 'catch'], [[9000, 5000], [9500, 5000], 100]],
  ['a player runs to where a moving ball will be',
    snapshot({ home: [[9, 9000, 3000]], ball: [9000, 5000], ballVelocity: [[0, -100], 100] }), HOME, 9,
    'chasing', ['move', 'catch'], [[9000, 3000], [9000, 4200], 100]],
  ['a player goes for an opponent\'s ball',
    snapshot({ home: [[6, 7000, 5000]], away: [[9, 7500, 5000]], ball: [7300, 5000], holder: [AWAY, 9] }), HOME, 6,
    'chasing', ['move', 'catch'], [[7000, 5000], [7300, 5000], 100]],
  ['a player farther from the ball keeps its place',
    snapshot({ home: [[9, 9000, 5000], [2, 4000, 2000]], ball: [9500, 5000] }), HOME, 2,
    'marking', ['move'], null],
  ['the holder dribbles towards the away goal',
    snapshot({ home: [[9, 8000, 5000]], ball: [8200, 5000], holder: [HOME, 9] }), HOME, 9,
    'dribbling', ['move'], [[8000, 5000], [18400, 5000], 100]],
  ['the holder shoots at the corner the goalkeeper leaves open', SHOOTER, HOME, 9,
    'shooting', ['move', 'kick'], null],
  ['an away holder shoots at the home goal', AWAY_SHOOTER, AWAY, 10,
    'shooting', ['move', 'kick'], null],
  ['a blocked holder passes to the free team-mate', BLOCKED, HOME, 6,
    'passing', ['move', 'kick'], null],
  ['a team-mate of the holder moves up',
    snapshot({ home: [[6, 8000, 5000], [11, 8700, 5000]], ball: [8200, 5000], holder: [HOME, 6] }), HOME, 11,
    'supporting', ['move'], null],
  ['the goalkeeper follows the ball\'s y and tries to catch it',
    snapshot({ home: KEEPER_AT_HOME, ball: [300, 5600] }), HOME, 1,
    'guarding', ['move', 'catch'], [[0, 5000], [0, 5600], 100]],
  ['the goalkeeper stays still when the ball is far and level with it',
    snapshot({ home: KEEPER_AT_HOME, ball: [10000, 5000] }), HOME, 1,
    'guarding', ['move'], null],
  ['the goalkeeper that holds the ball clears it',
    snapshot({ home: [[1, 0, 5000], [7, 6000, 6000]], ball: [200, 5000], holder: [HOME, 1] }), HOME, 1,
    'clearing', ['move', 'kick'], null],
  ['a player missing from the snapshot gives no orders',
    snapshot({ home: [[9, 9000, 5000]] }), HOME, 8,
    'lost', [], null],
];

test('decide: situations', async (t) => {
  for (const [what, snap, side, number, debug, kinds, first] of CASES) {
    await t.test(what, () => {
      const { orders, debug: text } = strategy.decide(snap, side, number);
      assert.equal(text, debug);
      assert.deepEqual(orders.map(kind), kinds);
      if (first) {
        const [origin, target, speed] = first;
        assert.ok(aimsAt(orders[0], origin, target), JSON.stringify(orders[0]));
        assert.ok(Math.abs(velocityOf(orders[0]).speed - speed) < 1e-9);
      }
    });
  }
});

test('decide: shots and passes aim', async (t) => {
  // [what, snapshot, side, number, where the kick must go]
  const cases = [
    ['keeper high: the low corner', SHOOTER, HOME, 9, [20000, 3800]],
    ['keeper absent: the high corner', AWAY_SHOOTER, AWAY, 10, [0, 6200]],
    ['pass to the unmarked number 10', BLOCKED, HOME, 6, [9000, 8000]],
  ];
  for (const [what, snap, side, number, target] of cases) {
    await t.test(what, () => {
      const { orders } = strategy.decide(snap, side, number);
      assert.equal(orders[0].move.velocity.speed, 0); // stand still, then kick
      const ball = [snap.ball.position.x, snap.ball.position.y];
      assert.ok(aimsAt(orders[1], ball, target), JSON.stringify(orders[1]));
      assert.equal(orders[1].kick.velocity.speed, strategy.BALL_MAX_SPEED);
    });
  }
});

test('a home side left out of the snapshot reads as HOME', () => {
  // The protocol never sends HOME (its value is 0): a player without
  // team_side is a home player.
  const snap = snapshot({ home: [[9, 8000, 5000]], ball: [8200, 5000], holder: [HOME, 9] });
  delete snap.home_team.players[0].team_side;
  delete snap.ball.holder.team_side;
  assert.equal(strategy.decide(snap, HOME, 9).debug, 'dribbling');
});

test('starting positions: every field player may start there', () => {
  // Own half, outside the centre circle (1200) and both goal zones.
  for (const side of [HOME, AWAY]) {
    for (let number = 2; number <= 11; number++) {
      const [x, y] = strategy.startingPosition(side, number);
      assert.ok(side === HOME ? x < 10000 : x >= 10000, `${side}-${number}`);
      assert.ok(Math.hypot(x - 10000, y - 5000) >= 1200, `${side}-${number}`);
      assert.ok([0, 20000].every((gx) => Math.hypot(x - gx, y - 5000) > 2900), `${side}-${number}`);
    }
  }
});
