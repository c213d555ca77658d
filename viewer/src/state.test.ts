import { describe, expect, it } from 'vitest';
import { nextConnectionStatus, type ConnectionEvent, type ConnectionStatus } from './connection';
import { initialStadium, nextStadium, panelAfterFrame, type StadiumEvent, type StadiumStatus } from './stadium';
import { pauseLabel } from './ui/DebugToolbar';

describe('connection part', () => {
  const cases: [ConnectionStatus, ConnectionEvent, ConnectionStatus][] = [
    ['connecting', { type: 'stream-opened' }, 'setting-up'],
    ['listening', { type: 'stream-opened' }, 'setting-up'],
    ['upstream-down', { type: 'link-back' }, 'setting-up'],
    ['broken', { type: 'link-back' }, 'setting-up'],
    ['listening', { type: 'link-back' }, 'listening'],
    ['setting-up', { type: 'link-back' }, 'setting-up'],
    ['setting-up', { type: 'setup-answer', connectionState: 'up' }, 'listening'],
    ['setting-up', { type: 'setup-answer', connectionState: 'down' }, 'upstream-down'],
    ['setting-up', { type: 'setup-failed' }, 'broken'],
    ['connecting', { type: 'setup-answer', connectionState: 'up' }, 'connecting'],
    ['listening', { type: 'stream-error' }, 'connecting'],
    ['setting-up', { type: 'stream-error' }, 'connecting'],
    ['listening', { type: 'link-lost' }, 'upstream-down'],
    ['broken', { type: 'link-lost' }, 'upstream-down'],
  ];
  it.each(cases)('%s + %o -> %s', (from, event, to) => {
    expect(nextConnectionStatus(from, event)).toBe(to);
  });
});

describe('stadium part', () => {
  const at = (status: StadiumStatus) => ({ ...initialStadium(), status });
  const cases: [StadiumStatus, StadiumEvent, StadiumStatus][] = [
    ['PLAYING', { type: 'goal', side: 'home', devMode: false }, 'GOAL'],
    ['PLAYING', { type: 'goal', side: 'home', devMode: true }, 'PLAYING'],
    ['GOAL', { type: 'frame' }, 'PLAYING'],
    ['OVER', { type: 'frame' }, 'PLAYING'],
    ['BUFFERING', { type: 'frame' }, 'PLAYING'],
    ['ALERT', { type: 'frame' }, 'ALERT'],
    ['DEBUGGING', { type: 'frame' }, 'DEBUGGING'],
    ['REARRANGING', { type: 'frame' }, 'REARRANGING'],
    ['PLAYING', { type: 'breakpoint' }, 'DEBUGGING'],
    ['ALERT', { type: 'breakpoint' }, 'DEBUGGING'],
    ['DEBUGGING', { type: 'debug-released' }, 'PLAYING'],
    ['DEBUGGING', { type: 'rearrange' }, 'REARRANGING'],
    ['PLAYING', { type: 'rearrange' }, 'PLAYING'],
    ['REARRANGING', { type: 'positions-kept' }, 'DEBUGGING'],
    ['PLAYING', { type: 'alert', title: 't', text: 'x' }, 'ALERT'],
    ['GOAL', { type: 'game-over', reason: 'TIME_IS_OVER' }, 'OVER'],
    ['PLAYING', { type: 'buffering', percent: 40 }, 'BUFFERING'],
    ['BUFFERING', { type: 'buffer-ready' }, 'PLAYING'],
  ];
  it.each(cases)('%s + %o -> %s', (from, event, to) => {
    expect(nextStadium(at(from), event).status).toBe(to);
  });

  it('keeps what the status shows', () => {
    const s = nextStadium(initialStadium(), { type: 'goal', side: 'away', devMode: false });
    expect(s.event_data).toEqual({ kind: 'goal', side: 'away' });
    expect(nextStadium(s, { type: 'frame' }).event_data).toEqual({ kind: 'none' });
  });
});

describe('panel', () => {
  const frame = (time: string, shot: string, home?: number, away?: number) => ({
    time_remaining: time,
    shot_time: shot,
    game_event: { game_snapshot: { home_team: { score: home }, away_team: { score: away } } },
  });

  it('starts with dashes and no goals', () => {
    expect(initialStadium().panel).toEqual({ time_remaining: '--:--', shot_time: '--:--', home_score: 0, away_score: 0 });
  });

  it('follows a frame only when a clock changed', () => {
    const panel = { time_remaining: '04:59', shot_time: '15', home_score: 0, away_score: 0 };
    // Same clocks, new score: the panel stays as it is.
    expect(panelAfterFrame(panel, frame('04:59', '15', 1, 0))).toBe(panel);
    // Shot clock changed: clocks and both scores follow; a missing score reads 0.
    expect(panelAfterFrame(panel, frame('04:59', '14', 2))).toEqual({
      time_remaining: '04:59',
      shot_time: '14',
      home_score: 2,
      away_score: 0,
    });
    expect(panelAfterFrame(panel, frame('04:58', '15', 0, 3)).away_score).toBe(3);
  });
});

describe('pause button label', () => {
  it.each([
    [false, 'PLAYING', 'Off'],
    [true, 'PLAYING', 'On'],
    [false, 'DEBUGGING', 'On'],
    [true, 'REARRANGING', 'On'],
    [false, 'REARRANGING', 'Off'],
  ] as const)('held %s, stadium %s: %s', (held, status, label) => {
    expect(pauseLabel(held, status)).toBe(label);
  });
});
