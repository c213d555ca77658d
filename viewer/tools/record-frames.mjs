// Reads a game record file (one Base64 gzip JSON document a line: header,
// setup, then one event a line) and makes the frames a browser would get for
// it: the event's name and its data with both clocks, as the server writes
// them. Used by the frame benchmark.

import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';

const EVENTS = ['new_player', 'lost_player', 'state_change', 'goal', 'game_over', 'breakpoint', 'debug_released'];
const pad = (n) => String(n).padStart(2, '0');

export function recordFrames(path) {
  const lines = readFileSync(path, 'utf8').split('\n').filter(Boolean);
  const docs = lines.map((l) => JSON.parse(gunzipSync(Buffer.from(l, 'base64')).toString('utf8')));
  const setup = docs[1];
  const listening = setup.listening_duration ?? 0;
  const duration = setup.game_duration ?? 0;
  const frames = [];
  for (const event of docs.slice(2)) {
    const name = EVENTS.find((e) => e in event);
    if (!name) continue;
    const snapshot = event.game_snapshot ?? {};
    const remaining = listening * Math.max(0, duration - (snapshot.turn ?? 0));
    const seconds = Math.floor(remaining / 1000);
    const shot = snapshot.shot_clock ? listening * (snapshot.shot_clock.remaining_turns ?? 0) : 0;
    const data = {
      game_event: event,
      time_remaining: `${pad(Math.floor(seconds / 60))}:${pad(seconds % 60)}`,
      shot_time: pad(Math.floor(shot / 1000)),
      debug_mode: false,
      buffer_percentile: 0,
    };
    frames.push({ name, text: JSON.stringify(data) });
  }
  return { setup, frames };
}
