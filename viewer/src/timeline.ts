// The replay timeline's arithmetic: where a turn sits on the bar, which turn
// a point of the bar stands for, the speed steps and what each key does.

export const SPEEDS = [0.1, 0.25, 0.5, 1, 2, 4, 8];

// The place of `turn` on a bar of turns first..last, from 0 to 100 (%).
export function percentOf(turn: number, first: number, last: number): number {
  if (last <= first) return 0;
  const p = ((turn - first) / (last - first)) * 100;
  return Math.min(100, Math.max(0, p));
}

// The turn under x pixels from the bar's left edge, on a bar `width` wide.
export function turnAt(x: number, width: number, first: number, last: number): number {
  if (width <= 0 || last <= first) return first;
  const ratio = Math.min(1, Math.max(0, x / width));
  return Math.round(first + ratio * (last - first));
}

// The next speed step up (+1) or down (-1) from `speed`; the ends stay.
export function nextSpeed(speed: number, direction: 1 | -1): number {
  if (direction > 0) return SPEEDS.find((s) => s > speed + 1e-9) ?? SPEEDS[SPEEDS.length - 1];
  return [...SPEEDS].reverse().find((s) => s < speed - 1e-9) ?? SPEEDS[0];
}

export type TimelineAction =
  | { kind: 'toggle' }
  | { kind: 'step'; direction: 1 | -1 }
  | { kind: 'goal'; direction: 1 | -1 }
  | { kind: 'speed'; direction: 1 | -1 };

// The action of a key: space plays or pauses, "," and "." step one turn,
// the left and right arrows jump to the previous and next goal, the up and
// down arrows change the speed. Other keys do nothing.
export function keyAction(key: string): TimelineAction | null {
  switch (key) {
    case ' ':
      return { kind: 'toggle' };
    case ',':
      return { kind: 'step', direction: -1 };
    case '.':
      return { kind: 'step', direction: 1 };
    case 'ArrowLeft':
      return { kind: 'goal', direction: -1 };
    case 'ArrowRight':
      return { kind: 'goal', direction: 1 };
    case 'ArrowUp':
      return { kind: 'speed', direction: 1 };
    case 'ArrowDown':
      return { kind: 'speed', direction: -1 };
    default:
      return null;
  }
}

// "0.25×", "2×".
export function speedLabel(speed: number): string {
  return `${Number(speed.toFixed(2))}×`;
}
