import { describe, expect, it } from 'vitest';
import {
  arrowRotation,
  ballPlace,
  drawSnapshot,
  facingAngle,
  gridCells,
  gridSize,
  markerToGameUnits,
  playerPlace,
  waitingPlace,
} from './geometry';
import type { GameSnapshot } from './types';

describe('drawing arithmetic', () => {
  it.each([
    { what: 'ball at the centre', got: ballPlace(10000, 5000), want: { left: 50, bottom: 50 } },
    { what: 'ball without coordinates', got: ballPlace(undefined, undefined), want: { left: 0, bottom: 0 } },
    { what: 'ball at the far corner', got: ballPlace(20000, 10000), want: { left: 100, bottom: 100 } },
    { what: 'player at (0, 10000)', got: playerPlace(0, 10000), want: { left: 0, top: 0 } },
    { what: 'player at (15000, 2500)', got: playerPlace(15000, 2500), want: { left: 75, top: 75 } },
    { what: 'away 7 waiting', got: waitingPlace('AWAY', 7), want: { x: 14700, y: -400 } },
    { what: 'home 1 waiting', got: waitingPlace('HOME', 1), want: { x: 500, y: -400 } },
    { what: 'home 11 waiting', got: waitingPlace('HOME', 11), want: { x: 8500, y: -400 } },
  ])('$what', ({ got, want }) => {
    expect(got).toEqual(want);
  });

  it.each([
    { direction: { x: 100, y: 0 }, a: 270, rotate: -270 },
    { direction: { x: 0, y: 100 }, a: 360, rotate: 0 },
    { direction: { x: -100, y: 0 }, a: 450, rotate: -90 },
    { direction: { x: 0, y: -100 }, a: 180, rotate: -180 },
    { direction: null, a: 90, rotate: -90 },
  ])('facing $direction: a $a, arrow rotated $rotate', ({ direction, a, rotate }) => {
    const velocity = direction ? { direction, speed: 10 } : { direction: null, speed: 0 };
    expect(facingAngle(velocity)).toBeCloseTo(a, 9);
    expect(arrowRotation(velocity)).toBeCloseTo(rotate, 9);
  });

  it.each([
    { what: 'left edge', left: 0, top: 300, width: 1000, want: { X: 0, Y: 4000 } },
    { what: 'top right corner', left: 1000, top: 0, width: 1000, want: { X: 20000, Y: 10000 } },
    { what: 'rounded to whole units', left: 333, top: 166.6, width: 1000, want: { X: 6660, Y: 6668 } },
    { what: 'below the field', left: 25, top: 520, width: 1000, want: { X: 500, Y: -400 } },
  ])('Keep Positions: $what', ({ left, top, width, want }) => {
    expect(markerToGameUnits(left, top, width)).toEqual(want);
  });
});

describe('drawSnapshot', () => {
  const snapshot: GameSnapshot = {
    state: 'LISTENING',
    home_team: {
      players: [
        { number: 1, position: { x: 0, y: 10000 }, velocity: { direction: { x: 0, y: 100 }, speed: 0 }, team_side: 'HOME' },
        { number: 9, position: { x: 10000, y: 5000 }, team_side: 'HOME' },
      ],
    },
    away_team: { side: 'AWAY', players: [{ number: 9, position: { x: 12000, y: 5000 }, team_side: 'AWAY' }] },
    ball: { position: { x: 12100, y: 5000 }, holder: { number: 9, team_side: 'AWAY' } },
    turns_ball_in_goal_zone: 3,
  };
  const drawing = drawSnapshot(snapshot);
  const marker = (side: string, n: number) => drawing.markers.find((m) => m.side === side && m.number === n)!;

  it('draws one marker per shirt number and side', () => {
    expect(drawing.markers).toHaveLength(22);
    expect(drawing.markers.filter((m) => m.present)).toHaveLength(3);
  });

  it('fades a missing number at its waiting place below the field', () => {
    const away7 = marker('AWAY', 7);
    expect(away7.present).toBe(false);
    expect(away7.left).toBeCloseTo((100 * 14700) / 20000, 9);
    expect(away7.top).toBeCloseTo(104, 9);
  });

  it('marks the ball holder by side and number, not by number alone', () => {
    expect(marker('AWAY', 9).holder).toBe(true);
    expect(marker('HOME', 9).holder).toBe(false);
    expect(drawing.ball.held).toBe(true);
  });

  it('places and turns present players and marks the ball in a goal zone', () => {
    expect(marker('HOME', 1)).toMatchObject({ left: 0, top: 0, rotation: 0, present: true });
    expect(drawing.ball).toMatchObject({ left: 60.5, bottom: 50, inGoalZone: true });
    expect(drawSnapshot({ ...snapshot, turns_ball_in_goal_zone: 0 }).ball.inGoalZone).toBe(false);
  });

  it('reads the plain form of a remote answer (sides as numbers, zero fields left out)', () => {
    const plain = drawSnapshot({
      away_team: { side: 1, players: [{ number: 4, position: { y: 2500 }, team_side: 1 }] },
      ball: { holder: { number: 4, team_side: 1 } },
    });
    const away4 = plain.markers.find((m) => m.side === 'AWAY' && m.number === 4)!;
    expect(away4).toMatchObject({ present: true, left: 0, top: 75, holder: true });
  });
});

describe('help grid', () => {
  it.each([
    { search: '', want: { columns: 1, rows: 1 } },
    { search: '?c=4&r=2', want: { columns: 4, rows: 2 } },
    { search: '?c=abc&r=3', want: { columns: 1, rows: 3 } },
    { search: '?c=0&r=-2', want: { columns: 1, rows: 1 } },
    { search: '?c=999&r=15', want: { columns: 15, rows: 15 } },
  ])('size from "$search"', ({ search, want }) => {
    expect(gridSize(search)).toEqual(want);
  });

  it('labels cells column x row, rows counted from the bottom', () => {
    expect(gridCells(3, 2).map((c) => c.label)).toEqual(['0x1', '1x1', '2x1', '0x0', '1x0', '2x0']);
  });
});
