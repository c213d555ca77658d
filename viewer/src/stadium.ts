// The stadium part of the viewer's state: what the screen shows over the
// field (a goal, an alert, the final scoreboard, ...) and the score panel.

import type { UpdateData } from './types';

export type StadiumStatus = 'PLAYING' | 'GOAL' | 'ALERT' | 'DEBUGGING' | 'REARRANGING' | 'OVER' | 'BUFFERING';

export interface Panel {
  time_remaining: string;
  shot_time: string;
  home_score: number;
  away_score: number;
}

export type EventData =
  | { kind: 'none' }
  | { kind: 'goal'; side: 'home' | 'away' }
  | { kind: 'alert'; title: string; text: string }
  | { kind: 'over'; reason: string }
  | { kind: 'buffering'; percent: number };

export interface Stadium {
  status: StadiumStatus;
  panel: Panel;
  event_data: EventData;
}

export const NO_DATA: EventData = { kind: 'none' };

export function initialStadium(): Stadium {
  return {
    status: 'PLAYING',
    panel: { time_remaining: '--:--', shot_time: '--:--', home_score: 0, away_score: 0 },
    event_data: NO_DATA,
  };
}

export type StadiumEvent =
  | { type: 'frame' }
  | { type: 'breakpoint' }
  | { type: 'debug-released' }
  | { type: 'goal'; side: 'home' | 'away'; devMode: boolean }
  | { type: 'game-over'; reason: string }
  | { type: 'alert'; title: string; text: string }
  | { type: 'rearrange' }
  | { type: 'positions-kept' }
  | { type: 'buffering'; percent: number }
  | { type: 'buffer-ready' };

// The status (and what it shows) after an event; the panel is left alone.
export function nextStadium(s: Stadium, e: StadiumEvent): Stadium {
  const to = (status: StadiumStatus, event_data: EventData = NO_DATA): Stadium =>
    status === s.status && event_data === s.event_data ? s : { ...s, status, event_data };
  switch (e.type) {
    case 'frame':
      // A frame ends a celebration, a buffering display or the final
      // scoreboard; alerts, debugging and rearranging stay.
      return s.status === 'ALERT' || s.status === 'PLAYING' || s.status === 'DEBUGGING' || s.status === 'REARRANGING'
        ? s
        : to('PLAYING');
    case 'breakpoint':
      return to('DEBUGGING');
    case 'debug-released':
      return to('PLAYING');
    case 'goal':
      return e.devMode ? s : to('GOAL', { kind: 'goal', side: e.side });
    case 'game-over':
      return to('OVER', { kind: 'over', reason: e.reason });
    case 'alert':
      return to('ALERT', { kind: 'alert', title: e.title, text: e.text });
    case 'rearrange':
      return s.status === 'DEBUGGING' ? to('REARRANGING') : s;
    case 'positions-kept':
      return s.status === 'REARRANGING' ? to('DEBUGGING') : s;
    case 'buffering':
      return to('BUFFERING', { kind: 'buffering', percent: e.percent });
    case 'buffer-ready':
      return to('PLAYING');
  }
}

function panelFrom(data: UpdateData): Panel {
  const snapshot = data.game_event?.game_snapshot;
  return {
    time_remaining: data.time_remaining ?? '--:--',
    shot_time: data.shot_time ?? '--:--',
    home_score: snapshot?.home_team?.score ?? 0,
    away_score: snapshot?.away_team?.score ?? 0,
  };
}

// The panel after an ordinary frame: it follows the frame only when one of
// the clocks changed (the same object otherwise, so nothing redraws).
export function panelAfterFrame(panel: Panel, data: UpdateData): Panel {
  if (data.time_remaining === panel.time_remaining && data.shot_time === panel.shot_time) return panel;
  return panelFrom(data);
}

// The panel after a goal or the end of the match: always from the frame.
export function panelOf(data: UpdateData): Panel {
  return panelFrom(data);
}
