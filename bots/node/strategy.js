// The team's strategy: put your own logic here.
//
// decide(snapshot, side, number) is called once per player per turn with the
// turn's snapshot (a plain object shaped like kavex.GameSnapshot: field names
// as in proto/server.proto, enums as their names, absent messages as null)
// and returns { orders, debug }: the orders of that player for the turn and a
// short text that the server logs with them. It is a plain function of the
// snapshot: no network, no clock, no state kept between turns, so tests can
// call it with a snapshot they build (test/).
//
// The strategy (the same as the C++ example team's):
//   - the goalkeeper follows the ball's y on its goal line, catches the ball
//     when it comes close and clears it to a free team-mate;
//   - when nobody holds the ball, or an opponent does, the player of the team
//     nearest to it runs to where the ball will be and catches it;
//   - the holder dribbles towards the opponent's goal and shoots when close,
//     or passes to a free team-mate when an opponent blocks the way;
//   - everybody else keeps the team's formation, which follows the ball.
//
// Coordinates are integer field units: x from 0 (the home goal) to 20000 (the
// away goal), y from 0 to 10000. Speeds are units per turn. docs/bots.md has
// every rule in numbers.
'use strict';

const HOME = 'HOME';
const AWAY = 'AWAY';

const FIELD_WIDTH = 20000;
const FIELD_HEIGHT = 10000;
const PLAYER_MAX_SPEED = 100; // the server cuts faster moves
const BALL_MAX_SPEED = 400; // and faster kicks
const CATCH_DISTANCE = 300; // how close a player must be to catch the ball
const SHOOTING_DISTANCE = 4500;

// The starting places of the home team (the away team mirrors them): a 4-4-2
// in the own half, outside the centre circle and the goal zones.
const FORMATION = {
  1: [0, 5000], // goalkeeper: the server puts it at the centre of its goal
  2: [4000, 2000], 3: [3500, 5000], 4: [4000, 8000], // defenders
  5: [6500, 1500], 6: [6000, 4000], 7: [6000, 6000], 8: [6500, 8500], // midfield
  9: [8500, 2500], 10: [8500, 7500], 11: [8700, 5000], // strikers
};

// Where player `number` of team `side` asks to start: [x, y].
function startingPosition(side, number) {
  const [x, y] = FORMATION[number];
  return side === HOME ? [x, y] : [FIELD_WIDTH - x, y];
}

// The orders of player `number` of team `side` for this turn.
function decide(snapshot, side, number) {
  const me = findPlayer(snapshot, side, number);
  const ball = snapshot.ball;
  if (!me || !ball) return { orders: [], debug: 'lost' };
  const holder = ball.holder || null;
  if (number === 1) return goalkeeper(snapshot, me, ball, holder);
  if (!holder || sideOf(holder) !== side) return chaseOrKeepPlace(snapshot, me, ball); // catching takes an opponent's ball too
  if (holder.number === number) return holding(snapshot, me);
  return keepPlace(me, ball, 2000, 'supporting'); // move up to offer a pass
}

// ---- The situations --------------------------------------------------------

function goalkeeper(snapshot, me, ball, holder) {
  if (holder && sideOf(holder) === sideOf(me) && holder.number === me.number) {
    return passBall(snapshot, me, 'clearing');
  }
  // Stand between the ball and the goal: on our line, at the ball's y (the
  // server keeps the goalkeeper on its line and between 3700 and 6300).
  const [nx, ny] = ballIn(ball, 1);
  const spot = [me.position.x, ny];
  const gap = distance(position(me), spot);
  const orders = [gap < 20 ? stop(me) : move(position(me), spot, Math.min(PLAYER_MAX_SPEED, gap))];
  // A catch that fails costs nothing: try whenever the ball is near.
  if (Math.abs(nx - me.position.x) < 600 && Math.abs(ny - me.position.y) < 900) orders.push(catchBall());
  return { orders, debug: 'guarding' };
}

function holding(snapshot, me) {
  const goal = opponentGoal(sideOf(me));
  if (distance(position(me), goal) < SHOOTING_DISTANCE) {
    // Aim at the corner the goalkeeper does not cover; a standing kick goes
    // where it is aimed.
    const keeper = findPlayer(snapshot, opponent(sideOf(me)), 1);
    const y = keeper && keeper.position.y > 5000 ? 3800 : 6200;
    return { orders: [stop(me), kick(snapshot.ball, [goal[0], y], BALL_MAX_SPEED)], debug: 'shooting' };
  }
  if (blocked(snapshot, me)) return passBall(snapshot, me, 'passing');
  // Dribble towards the goal, leaving room for the shot.
  const target = onThePitch(goal[0], (me.position.y + goal[1]) / 2);
  return { orders: [move(position(me), target, PLAYER_MAX_SPEED)], debug: 'dribbling' };
}

// The player of the team nearest to the ball goes for it; the others keep
// their places.
function chaseOrKeepPlace(snapshot, me, ball) {
  const mine = distance(position(me), position(ball));
  for (const mate of team(snapshot, sideOf(me)).players) {
    if (mate.number !== 1 && distance(position(mate), position(ball)) < mine) {
      return keepPlace(me, ball, 0, 'marking');
    }
  }
  const target = interception(ball, me);
  const orders = [];
  const gap = distance(position(me), target);
  if (gap > 1) orders.push(move(position(me), target, Math.min(PLAYER_MAX_SPEED, gap)));
  orders.push(catchBall()); // orders run in turn: the catch comes after the move
  return { orders, debug: 'chasing' };
}

// The formation place, shifted with the ball and by `forward` towards the
// opponent's goal.
function keepPlace(me, ball, forward, debug) {
  const home = me.init_position || me.position;
  const place = onThePitch(
    home.x + (ball.position.x - FIELD_WIDTH / 2) * 0.6 + forward * attack(sideOf(me)),
    home.y * 0.8 + ball.position.y * 0.2,
  );
  const gap = distance(position(me), place);
  return { orders: [gap < 50 ? stop(me) : move(position(me), place, Math.min(PLAYER_MAX_SPEED, gap))], debug };
}

// Passes to a free team-mate, or kicks the ball up the field.
function passBall(snapshot, me, debug) {
  const mate = freeTeamMate(snapshot, me);
  const target = mate ? position(mate) : onThePitch(me.position.x + 5000 * attack(sideOf(me)), 5000);
  return { orders: [stop(me), kick(snapshot.ball, target, BALL_MAX_SPEED)], debug };
}

// Whether an opponent stands close in front of the holder.
function blocked(snapshot, me) {
  return team(snapshot, opponent(sideOf(me))).players.some((other) => {
    const ahead = (other.position.x - me.position.x) * attack(sideOf(me));
    return ahead > 0 && distance(position(other), position(me)) < 800;
  });
}

// The most advanced team-mate within 7000 with no opponent within 1000, or
// null.
function freeTeamMate(snapshot, me) {
  const opponents = team(snapshot, opponent(sideOf(me))).players;
  const forward = attack(sideOf(me));
  let best = null;
  for (const mate of team(snapshot, sideOf(me)).players) {
    if (mate.number === me.number || mate.number === 1) continue;
    if (distance(position(mate), position(me)) > 7000) continue;
    if (opponents.some((o) => distance(position(o), position(mate)) < 1000)) continue;
    if (!best || mate.position.x * forward > best.position.x * forward) best = mate;
  }
  return best;
}

// ---- Where things are and will be ------------------------------------------

// Where a free ball will be after 1, 2, ... `turns` turns: it slows down by
// 10 every turn (covering speed - 5 units) until it stops.
function ballPath(ball, turns) {
  let x = ball.position.x;
  let y = ball.position.y;
  const velocity = ball.velocity || { direction: { x: 0, y: 0 }, speed: 0 };
  let speed = velocity.speed;
  const dx = velocity.direction ? velocity.direction.x : 0;
  const dy = velocity.direction ? velocity.direction.y : 0;
  const length = Math.hypot(dx, dy);
  const rolling = length > 0 && !ball.holder;
  const path = [];
  for (let i = 0; i < turns; i++) {
    if (rolling && speed > 0) {
      x += (dx / length) * (speed - 5);
      y += (dy / length) * (speed - 5);
      speed = speed - 10 < 2 ? 0 : speed - 10;
    }
    path.push([Math.round(clamp(x, 0, FIELD_WIDTH)), Math.round(clamp(y, 0, FIELD_HEIGHT))]);
  }
  return path;
}

// Where a free ball will be in `turns` turns.
function ballIn(ball, turns) {
  return ballPath(ball, turns)[turns - 1];
}

// The first point of the ball's path that `player` can reach in time.
function interception(ball, player) {
  const path = ballPath(ball, 40);
  for (let turns = 1; turns < 40; turns++) {
    const there = path[turns - 1];
    if (distance(position(player), there) <= PLAYER_MAX_SPEED * turns + CATCH_DISTANCE / 2) return there;
  }
  return path[39];
}

// Field players may not step into a goal zone (1400 around each goal): keep
// every target well out of them.
function onThePitch(x, y) {
  return [Math.round(clamp(x, 1600, FIELD_WIDTH - 1600)), Math.round(clamp(y, 300, FIELD_HEIGHT - 300))];
}

function findPlayer(snapshot, side, number) {
  return team(snapshot, side).players.find((p) => p.number === number) || null;
}

function team(snapshot, side) {
  return (side === HOME ? snapshot.home_team : snapshot.away_team) || { players: [] };
}

// A player's side: HOME is the protocol's 0, which a snapshot may leave out.
function sideOf(player) {
  return player.team_side === AWAY || player.team_side === 1 ? AWAY : HOME;
}

function opponent(side) {
  return side === HOME ? AWAY : HOME;
}

// +1 when the team attacks towards x = 20000 (home), -1 otherwise.
function attack(side) {
  return side === HOME ? 1 : -1;
}

function opponentGoal(side) {
  return [side === HOME ? FIELD_WIDTH : 0, 5000];
}

function position(thing) {
  return [thing.position.x, thing.position.y];
}

function distance(a, b) {
  return Math.hypot(a[0] - b[0], a[1] - b[1]);
}

function clamp(value, low, high) {
  return Math.max(low, Math.min(high, value));
}

// ---- Orders -------------------------------------------------------------------

// A velocity along (dx, dy); the direction is normalised to length 100.
function velocity(dx, dy, speed) {
  const length = Math.hypot(dx, dy);
  return { direction: { x: (dx * 100) / length, y: (dy * 100) / length }, speed };
}

// Walk from `origin` towards `target` (a point other than `origin`).
function move(origin, target, speed) {
  return { move: { velocity: velocity(target[0] - origin[0], target[1] - origin[1], speed) } };
}

// A move at speed 0 that keeps the player's facing.
function stop(me) {
  const d = me.velocity && me.velocity.direction;
  const facing = d && (d.x !== 0 || d.y !== 0) ? [d.x, d.y] : [attack(sideOf(me)), 0];
  return { move: { velocity: velocity(facing[0], facing[1], 0) } };
}

// Kick the held ball towards `target` (the aim is taken from the ball).
function kick(ball, target, speed) {
  let dx = target[0] - ball.position.x;
  const dy = target[1] - ball.position.y;
  if (dx === 0 && dy === 0) dx = 1;
  return { kick: { velocity: velocity(dx, dy, speed) } };
}

function catchBall() {
  return { catch: {} };
}

module.exports = { HOME, AWAY, BALL_MAX_SPEED, decide, startingPosition, findPlayer };
