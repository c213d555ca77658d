import { describe, expect, it } from 'vitest';
import { keyAction, nextSpeed, percentOf, speedLabel, turnAt } from './timeline';
import { actionRoute } from './ui/Timeline';

describe('timeline', () => {
  it('maps points of the bar to turns and back, clamped to the match', () => {
    const cases: [x: number, turn: number][] = [
      [-20, 0],
      [0, 0],
      [250, 1500],
      [500, 3000],
      [1000, 6000],
      [1200, 6000],
    ];
    for (const [x, turn] of cases) expect(turnAt(x, 1000, 0, 6000), `x=${x}`).toBe(turn);
    expect(percentOf(1500, 0, 6000)).toBe(25);
    expect(percentOf(7000, 0, 6000)).toBe(100);
    // A record of one turn, or a bar not laid out yet.
    expect(turnAt(300, 1000, 4, 4)).toBe(4);
    expect(turnAt(300, 0, 4, 90)).toBe(4);
    expect(percentOf(4, 4, 4)).toBe(0);
  });

  it('steps the speed through 0.1× to 8× and stays at the ends', () => {
    expect(nextSpeed(1, 1)).toBe(2);
    expect(nextSpeed(1, -1)).toBe(0.5);
    expect(nextSpeed(8, 1)).toBe(8);
    expect(nextSpeed(0.1, -1)).toBe(0.1);
    expect(nextSpeed(3, 1)).toBe(4); // a speed set by the command line, between two steps
    expect(nextSpeed(3, -1)).toBe(2);
    expect(speedLabel(0.25)).toBe('0.25×');
  });

  it('turns keys into the replay routes', () => {
    const paused = { info: { first_turn: 0, last_turn: 10, goals: [], paused: true, speed: 1 }, paused: true, speed: 1 };
    const playing = { ...paused, paused: false, speed: 4 };
    const cases: [key: string, replay: typeof paused, route: string, body: unknown][] = [
      [' ', paused, 'resume', {}],
      [' ', playing, 'pause', {}],
      ['.', paused, 'step-forward', {}],
      [',', paused, 'step-back', {}],
      ['ArrowRight', paused, 'next-goal', {}],
      ['ArrowLeft', paused, 'previous-goal', {}],
      ['ArrowUp', playing, 'speed', { speed: 8 }],
      ['ArrowDown', playing, 'speed', { speed: 2 }],
    ];
    for (const [key, replay, route, body] of cases) {
      const action = keyAction(key);
      expect(action, key).not.toBeNull();
      expect(actionRoute(action!, replay), key).toEqual({ route, body });
    }
    expect(keyAction('a')).toBeNull();
  });
});
