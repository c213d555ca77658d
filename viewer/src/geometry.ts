// The arithmetic of drawing: game units to percentages of the field and back.
// The field is 20000 x 10000 units, y grows upwards; on screen the field keeps
// that 2:1 proportion and y grows downwards.

import type { GameSnapshot, Player, Side, Team, Velocity } from './types';
import { sideOf } from './types';

export const FIELD_WIDTH = 20000;
export const FIELD_HEIGHT = 10000;
export const PLAYER_SIZE = 400;
export const SHIRT_NUMBERS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11] as const;

// Where the ball is drawn: percentages from the left and from the bottom.
export function ballPlace(x = 0, y = 0): { left: number; bottom: number } {
  return { left: (100 * x) / FIELD_WIDTH, bottom: (100 * y) / FIELD_HEIGHT };
}

// Where a player is drawn: percentages from the left and from the top.
export function playerPlace(x = 0, y = 0): { left: number; top: number } {
  return { left: (100 * x) / FIELD_WIDTH, top: (100 * (FIELD_HEIGHT - y)) / FIELD_HEIGHT };
}

// The waiting place of a shirt number that is not on the field: in a row
// below the field, home from the left, away from the right.
export function waitingPlace(side: Side, number: number): { x: number; y: number } {
  const fromOwnCorner = 800 * (number - 1) + 500;
  return { x: side === 'HOME' ? fromOwnCorner : FIELD_WIDTH - fromOwnCorner, y: -PLAYER_SIZE };
}

// The angle a of the facing rule: atan2 in degrees + 360 - 90, or 90 without
// a direction. The arrow is drawn rotated by -(a mod 360) degrees.
export function facingAngle(velocity: Velocity | null | undefined): number {
  const d = velocity?.direction;
  if (!d) return 90;
  return (Math.atan2(d.y ?? 0, d.x ?? 0) * 180) / Math.PI + 360 - 90;
}

export function arrowRotation(velocity: Velocity | null | undefined): number {
  const r = -(facingAngle(velocity) % 360);
  return r === 0 ? 0 : r; // no -0 in styles
}

// A marker's drawn place back to game units (the Keep Positions rule):
// r = field width in pixels / 20000, x = left / r, y = 10000 - top / r.
export function markerToGameUnits(leftPx: number, topPx: number, fieldWidthPx: number): { X: number; Y: number } {
  const r = fieldWidthPx / FIELD_WIDTH;
  const X = Math.round(leftPx / r);
  const Y = Math.round(FIELD_HEIGHT - topPx / r);
  return { X: X === 0 ? 0 : X, Y: Y === 0 ? 0 : Y };
}

// The mouse over the field in whole game units.
export function pointerToGameUnits(
  offsetX: number,
  offsetY: number,
  fieldWidthPx: number,
  fieldHeightPx: number,
): { x: number; y: number } {
  return {
    x: Math.round((offsetX * FIELD_WIDTH) / fieldWidthPx),
    y: Math.round(FIELD_HEIGHT - (offsetY * FIELD_HEIGHT) / fieldHeightPx),
  };
}

export interface Marker {
  side: Side;
  number: number;
  left: number; // percent from the left
  top: number; // percent from the top
  present: boolean;
  holder: boolean;
  jumping: boolean;
  rotation: number; // degrees of the direction arrow
}

export interface Drawing {
  ball: { left: number; bottom: number; inGoalZone: boolean; held: boolean };
  markers: Marker[]; // 11 home then 11 away, by shirt number
}

function teamMarkers(side: Side, team: Team | null | undefined, holder: Player | null | undefined): Marker[] {
  const byNumber = new Map<number, Player>();
  for (const p of team?.players ?? []) byNumber.set(p.number ?? 0, p);
  const holderHere = holder && sideOf(holder.team_side) === side ? holder.number : undefined;
  return SHIRT_NUMBERS.map((number) => {
    const p = byNumber.get(number);
    if (!p) {
      const w = waitingPlace(side, number);
      const place = playerPlace(w.x, w.y);
      return {
        side,
        number,
        left: place.left,
        top: place.top,
        present: false,
        holder: false,
        jumping: false,
        rotation: arrowRotation(null),
      };
    }
    const place = playerPlace(p.position?.x, p.position?.y);
    return {
      side,
      number,
      left: place.left,
      top: place.top,
      present: true,
      holder: holderHere === number,
      jumping: !!p.is_jumping,
      rotation: arrowRotation(p.velocity),
    };
  });
}

// Everything the field shows for one snapshot.
export function drawSnapshot(snapshot: GameSnapshot | null | undefined): Drawing {
  const ball = snapshot?.ball;
  const place = ballPlace(ball?.position?.x, ball?.position?.y);
  return {
    ball: { ...place, inGoalZone: (snapshot?.turns_ball_in_goal_zone ?? 0) > 0, held: !!ball?.holder },
    markers: [
      ...teamMarkers('HOME', snapshot?.home_team, ball?.holder),
      ...teamMarkers('AWAY', snapshot?.away_team, ball?.holder),
    ],
  };
}

// The help grid's size from the page's query: "c" columns, "r" rows, each 1
// when absent, not a number or below 1, and at most GRID_MAX (what the
// inputs offer) so that a typed address cannot ask for a million cells.
export const GRID_MAX = 15;
export function gridSize(search: string): { columns: number; rows: number } {
  const q = new URLSearchParams(search);
  const read = (name: string) => {
    const v = parseInt(q.get(name) ?? '', 10);
    return Number.isFinite(v) && v >= 1 ? Math.min(v, GRID_MAX) : 1;
  };
  return { columns: read('c'), rows: read('r') };
}

// The cells of the help grid, labelled "<column>x<row>", columns from the
// left and rows from the bottom, both from 0; listed top row first.
export function gridCells(columns: number, rows: number): { label: string; column: number; row: number }[] {
  const cells: { label: string; column: number; row: number }[] = [];
  for (let row = rows - 1; row >= 0; row--) {
    for (let column = 0; column < columns; column++) cells.push({ label: `${column}x${row}`, column, row });
  }
  return cells;
}
