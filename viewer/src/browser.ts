// The viewer's ports in a browser: requests with fetch, the event stream with
// EventSource, sounds with the Web Audio API.

import type { Answer, Requests, SoundRole, Sounds, Viewer } from './viewer';
import type { CommandAnswer, SetupAnswer } from './types';

async function readJSON<T>(response: Response): Promise<Answer<T>> {
  let body: T | undefined;
  try {
    body = (await response.json()) as T;
  } catch {
    body = undefined;
  }
  return { status: response.status, body };
}

// Every path is relative to the page's address.
export function browserRequests(gameID: string, uuid: string): Requests {
  return {
    async setup(): Promise<Answer<SetupAnswer>> {
      const response = await fetch(`setup/${encodeURIComponent(gameID)}/${encodeURIComponent(uuid)}`, {
        headers: { Accept: 'application/json' },
        cache: 'no-store',
      });
      return readJSON<SetupAnswer>(response);
    },
    async remote(method: 'POST' | 'PATCH', path: string, body: unknown): Promise<Answer<CommandAnswer>> {
      const response = await fetch(path, {
        method,
        headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      return readJSON<CommandAnswer>(response);
    },
  };
}

export const STREAM_EVENTS = [
  'new_player',
  'lost_player',
  'state_change',
  'goal',
  'game_over',
  'breakpoint',
  'debug_released',
  'connection_lots',
  'connection_reestablished',
  'ping',
  'buffering',
  'buffer_ready',
] as const;

// Opens the event stream and feeds the viewer. The browser reconnects by
// itself after a network error; when it gives up (an answer that is not an
// event stream, such as a 404 or 502 from a proxy), a new stream is opened
// after retryMs.
export function openStream(viewer: Viewer, gameID: string, uuid: string, retryMs = 3000): () => void {
  const url = `game-state/${encodeURIComponent(gameID)}/${encodeURIComponent(uuid)}/`;
  let source: EventSource | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let closed = false;
  const open = () => {
    const s = new EventSource(url);
    source = s;
    s.onopen = () => viewer.streamOpened();
    s.onerror = () => {
      viewer.streamFailed();
      if (s.readyState === EventSource.CLOSED && !closed) {
        s.close();
        timer = setTimeout(open, retryMs);
      }
    };
    for (const name of STREAM_EVENTS) {
      s.addEventListener(name, (e) => viewer.handleEvent(name, (e as MessageEvent<string>).data));
    }
  };
  open();
  return () => {
    closed = true;
    clearTimeout(timer);
    source?.close();
  };
}

const SOUND_FILES: Record<SoundRole, string> = {
  'new-player': 'sounds/new-player.wav',
  'lost-player': 'sounds/lost-player.wav',
  whistle: 'sounds/whistle.wav',
  kick: 'sounds/kick.wav',
  goal: 'sounds/goal.wav',
  'connection-lost': 'sounds/connection-lost.wav',
  reconnected: 'sounds/reconnected.wav',
  click: 'sounds/click.wav',
};

// The goal sound: a cut from 4.2 s for 8 s at volume 0.3, fading to silence
// over 5 s from 3 s after it began.
export const GOAL_CUT = { offset: 4.2, duration: 8, volume: 0.3, fadeStart: 3, fadeLength: 5 };

// Sounds through one AudioContext. A sound plays only while the context is
// running (browsers hold it suspended until the person has interacted with
// the page); nothing is queued meanwhile. Files are fetched and decoded on
// first use and kept.
export class BrowserSounds implements Sounds {
  private context: AudioContext | null = null;
  private readonly buffers = new Map<SoundRole, Promise<AudioBuffer | null>>();
  ambience = false;

  // The context is made on the person's first interaction with the page, so
  // the browser has no reason to complain about a context started too early.
  constructor() {
    const resume = () => {
      const ctx = this.audio();
      if (ctx && ctx.state !== 'running') void ctx.resume().catch(() => undefined);
    };
    for (const type of ['pointerdown', 'keydown']) window.addEventListener(type, resume, { passive: true });
  }

  private audio(): AudioContext | null {
    if (!this.context && typeof AudioContext !== 'undefined') {
      this.context = new AudioContext();
      for (const role of Object.keys(SOUND_FILES) as SoundRole[]) void this.buffer(role);
    }
    return this.context;
  }

  private buffer(role: SoundRole): Promise<AudioBuffer | null> {
    let b = this.buffers.get(role);
    if (!b) {
      const ctx = this.context;
      b = fetch(SOUND_FILES[role])
        .then((r) => r.arrayBuffer())
        .then((data) => (ctx ? ctx.decodeAudioData(data) : null))
        .catch(() => null);
      this.buffers.set(role, b);
    }
    return b;
  }

  play(role: SoundRole): void {
    const ctx = this.context;
    if (!ctx || ctx.state !== 'running') return;
    void this.buffer(role).then((buffer) => {
      if (!buffer || ctx.state !== 'running') return;
      const source = ctx.createBufferSource();
      source.buffer = buffer;
      const gain = ctx.createGain();
      source.connect(gain).connect(ctx.destination);
      const now = ctx.currentTime;
      if (role === 'goal') {
        gain.gain.setValueAtTime(GOAL_CUT.volume, now);
        gain.gain.setValueAtTime(GOAL_CUT.volume, now + GOAL_CUT.fadeStart);
        gain.gain.linearRampToValueAtTime(0, now + GOAL_CUT.fadeStart + GOAL_CUT.fadeLength);
        source.start(now, GOAL_CUT.offset, GOAL_CUT.duration);
      } else {
        gain.gain.value = 0.6;
        source.start(now);
      }
    });
  }

  setAmbience(on: boolean): void {
    this.ambience = on;
  }
}
