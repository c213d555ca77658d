// The viewer's state and everything that changes it: the event stream's
// opening and failures, its frames, the setup answer and the debug buttons.
// The outside world (HTTP requests, sounds) comes in through Ports, so the
// whole behaviour runs in tests without a browser.
//
// Single-threaded like any page script: every method runs to completion on
// the page's event loop; answers of requests come back as later calls.

import { nextConnectionStatus, type ConnectionEvent, type ConnectionStatus } from './connection';
import { drawSnapshot, type Drawing } from './geometry';
import { defaultSetup } from './setup';
import {
  initialStadium,
  nextStadium,
  panelAfterFrame,
  panelOf,
  type Stadium,
  type StadiumEvent,
} from './stadium';
import type {
  CommandAnswer,
  GameSetup,
  GameSnapshot,
  ReplayInfo,
  ReplayPosition,
  SetupAnswer,
  UpdateData,
} from './types';
import { sideOf } from './types';

export type SoundRole =
  | 'new-player'
  | 'lost-player'
  | 'whistle'
  | 'kick'
  | 'goal'
  | 'connection-lost'
  | 'reconnected'
  | 'click';

export interface Sounds {
  play(role: SoundRole): void;
  // The crowd's ambience is never played; only whether it would be is kept.
  setAmbience(on: boolean): void;
}

// What a request brought back: the HTTP status and the body read as JSON
// (undefined when the body was not JSON). A request that failed outright
// rejects.
export interface Answer<T> {
  status: number;
  body: T | undefined;
}

export interface Requests {
  setup(): Promise<Answer<SetupAnswer>>;
  remote(method: 'POST' | 'PATCH', path: string, body: unknown): Promise<Answer<CommandAnswer>>;
}

export interface Ports {
  sounds: Sounds;
  requests: Requests;
  log?: (message: string) => void;
}

export interface ViewerState {
  connection: { status: ConnectionStatus; setup: GameSetup };
  stadium: Stadium;
  // The snapshot on the field and its drawing.
  snapshot: GameSnapshot | null;
  drawing: Drawing;
  // The viewer believes the match is held by the pause button.
  held: boolean;
  // A replay's timeline: the recorded match and where the replay stands;
  // null in a live match.
  replay: ReplayState | null;
}

export interface ReplayState {
  info: ReplayInfo;
  paused: boolean;
  speed: number;
}

export interface KeptPosition {
  side: 'home' | 'away';
  number: number;
  X: number;
  Y: number;
}

export const ALERT_CONNECTING = 'Connecting to backend';
export const ALERT_UPSTREAM = 'Upstream connection lost';
export const ALERT_SETUP = 'Error getting game configuration';

export function connectingText(count: number): string {
  return `Wait the connection be established\n\nRetrying ${count}`;
}

export function upstreamText(count: number): string {
  return (
    'The frontend application is not connected to the GameServer.\n' +
    `Wait the connection be reestablished \n\nRetrying ${count}`
  );
}

export class Viewer {
  state: ViewerState;
  private readonly ports: Ports;
  private readonly listeners = new Set<() => void>();
  private streamFailures = 0; // stream errors in a row
  private upstreamLosses = 0; // "connection_lots" frames in a row
  private gameOver = false; // a "game_over" arrived since the stream opened
  private previousState: string | number | undefined;
  private previousHadHolder = false;
  private setupRequest = 0; // answers of older setup requests are dropped

  constructor(ports: Ports) {
    this.ports = ports;
    this.state = {
      connection: { status: 'connecting', setup: defaultSetup() },
      stadium: initialStadium(),
      snapshot: null,
      drawing: drawSnapshot(null),
      held: false,
      replay: null,
    };
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(next: Partial<ViewerState>): void {
    this.state = { ...this.state, ...next };
    for (const l of this.listeners) l();
  }

  private log(message: string): void {
    (this.ports.log ?? console.log)(message);
  }

  private stadium(event: StadiumEvent): void {
    const next = nextStadium(this.state.stadium, event);
    if (next !== this.state.stadium) this.set({ stadium: next });
  }

  private connection(event: ConnectionEvent, setup?: GameSetup): void {
    const before = this.state.connection;
    const status = nextConnectionStatus(before.status, event);
    let nextSetup = setup ?? before.setup;
    // Back to "connecting" or "upstream-down": the setup is forgotten.
    if (status !== before.status && (status === 'connecting' || status === 'upstream-down') && !setup) {
      nextSetup = defaultSetup();
    }
    if (status === before.status && nextSetup === before.setup && event.type !== 'stream-opened') return;
    this.set({ connection: { status, setup: nextSetup } });
    if (status === 'setting-up' && (before.status !== 'setting-up' || event.type === 'stream-opened')) {
      this.startSettingUp();
    }
  }

  // Entering "setting-up": a fresh stadium, then the setup request.
  private startSettingUp(): void {
    this.set({ stadium: initialStadium() });
    const request = ++this.setupRequest;
    this.ports.requests.setup().then(
      (answer) => {
        if (request !== this.setupRequest) return;
        const body = answer.body;
        if (answer.status === 200 && body && typeof body === 'object') {
          const up = body.connection_state === 'up';
          const info = body.replay;
          this.set({ replay: info ? { info, paused: info.paused, speed: info.speed } : null });
          this.connection({ type: 'setup-answer', connectionState: up ? 'up' : 'down' }, body.game_setup ?? {});
          if (up) this.ports.sounds.setAmbience(true);
          return;
        }
        const message = body?.error ?? `HTTP ${answer.status}`;
        this.setupFailed(message);
      },
      (err: unknown) => {
        if (request !== this.setupRequest) return;
        this.setupFailed(err instanceof Error ? err.message : String(err));
      },
    );
  }

  private setupFailed(message: string): void {
    this.connection({ type: 'setup-failed' });
    this.stadium({ type: 'alert', title: ALERT_SETUP, text: `Error: ${message}` });
  }

  // The event stream opened (first time or after the browser reconnected).
  streamOpened(): void {
    if (this.streamFailures > 0) this.ports.sounds.play('reconnected');
    this.streamFailures = 0;
    this.upstreamLosses = 0;
    this.gameOver = false;
    this.connection({ type: 'stream-opened' });
  }

  // The event stream failed; the browser retries by itself.
  streamFailed(): void {
    if (this.streamFailures === 0) this.ports.sounds.play('connection-lost');
    this.streamFailures++;
    this.setupRequest++; // an answer still on its way belongs to the old stream
    this.ports.sounds.setAmbience(false);
    this.connection({ type: 'stream-error' });
    this.stadium({ type: 'alert', title: ALERT_CONNECTING, text: connectingText(this.streamFailures) });
  }

  // One named message of the event stream; data is its JSON text.
  handleEvent(name: string, text: string): void {
    if (name === 'ping') return;
    let data: UpdateData;
    try {
      data = JSON.parse(text) as UpdateData;
    } catch {
      this.log(`viewer: ignoring a "${name}" message that is not JSON`);
      return;
    }
    this.handle(name, data ?? {});
  }

  handle(name: string, data: UpdateData): void {
    switch (name) {
      case 'state_change':
        this.frame(data);
        return;
      case 'new_player':
        this.frame(data);
        this.ports.sounds.play('new-player');
        return;
      case 'lost_player':
        if (this.gameOver) return; // the players leaving after the end
        this.frame(data);
        this.ports.sounds.play('lost-player');
        return;
      case 'breakpoint':
        this.stadium({ type: 'breakpoint' });
        this.frame(data);
        return;
      case 'debug_released':
        this.stadium({ type: 'debug-released' });
        return;
      case 'goal': {
        this.ports.sounds.play('goal');
        this.set({ stadium: { ...this.state.stadium, panel: panelOf(data) } });
        const side = sideOf(data.game_event?.goal?.side) === 'AWAY' ? 'away' : 'home';
        this.stadium({ type: 'goal', side, devMode: !!this.state.connection.setup.dev_mode });
        return;
      }
      case 'game_over': {
        this.gameOver = true;
        this.set({ stadium: { ...this.state.stadium, panel: panelOf(data) } });
        this.ports.sounds.setAmbience(false);
        const reason = data.game_event?.game_over?.reason;
        this.stadium({ type: 'game-over', reason: typeof reason === 'string' ? reason : reasonName(reason) });
        return;
      }
      case 'connection_lots':
        this.linkLost();
        return;
      case 'connection_reestablished':
        this.linkBack();
        return;
      case 'buffering':
        this.stadium({ type: 'buffering', percent: data.buffer_percentile ?? 0 });
        return;
      case 'buffer_ready':
        this.stadium({ type: 'buffer-ready' });
        return;
      default:
        return; // "ping" and the unnamed first frame
    }
  }

  private linkLost(): void {
    if (this.state.stadium.status === 'OVER') return;
    if (this.upstreamLosses === 0) this.ports.sounds.play('connection-lost');
    this.upstreamLosses++;
    this.setupRequest++;
    this.ports.sounds.setAmbience(false);
    this.connection({ type: 'link-lost' });
    this.stadium({ type: 'alert', title: ALERT_UPSTREAM, text: upstreamText(this.upstreamLosses) });
  }

  private linkBack(): void {
    const status = this.state.connection.status;
    if (status === 'listening' || status === 'setting-up') return; // see connection.ts
    this.upstreamLosses = 0;
    this.ports.sounds.play('reconnected');
    this.connection({ type: 'link-back' });
  }

  // An ordinary frame: the stadium, the sounds of the turn, the panel, the field.
  private frame(data: UpdateData): void {
    this.stadium({ type: 'frame' });
    const snapshot = data.game_event?.game_snapshot ?? null;
    const state = snapshot?.state;
    if (state === 'LISTENING' && this.previousState === 'GET_READY') this.ports.sounds.play('whistle');
    const hasHolder = !!snapshot?.ball?.holder;
    if (this.previousHadHolder && !hasHolder) this.ports.sounds.play('kick');
    this.previousHadHolder = hasHolder;
    this.previousState = state;
    const panel = panelAfterFrame(this.state.stadium.panel, data);
    this.set({
      stadium: panel === this.state.stadium.panel ? this.state.stadium : { ...this.state.stadium, panel },
      snapshot,
      drawing: drawSnapshot(snapshot),
    });
  }

  // Debug toolbar.

  pauseResume(): Promise<void> {
    this.ports.sounds.play('click');
    return this.ports.requests.remote('POST', 'remote/pause-resume', {}).then(
      (answer) => {
        if (answer.body !== undefined) this.set({ held: !this.state.held });
      },
      (err: unknown) => this.log(`viewer: pause-resume failed: ${String(err)}`),
    );
  }

  nextOrder(): Promise<void> {
    return this.step('remote/next-order');
  }

  nextTurn(): Promise<void> {
    return this.step('remote/next-turn');
  }

  private step(path: string): Promise<void> {
    return this.ports.requests.remote('POST', path, {}).then(
      () => undefined,
      (err: unknown) => this.log(`viewer: ${path} failed: ${String(err)}`),
    );
  }

  // Replay timeline. Each control answers where the replay stands; the
  // picture itself arrives on the event stream.

  replayControl(route: string, body: unknown = {}): Promise<void> {
    const replay = this.state.replay;
    if (!replay) return Promise.resolve();
    return this.ports.requests.remote('POST', `replay/${route}`, body).then(
      (answer) => {
        const position = answer.body as unknown as ReplayPosition | undefined;
        if (answer.status !== 200 || !position || position.error !== undefined) {
          this.log(`viewer: replay ${route}: ${position?.error ?? `HTTP ${answer.status}`}`);
          return;
        }
        const current = this.state.replay;
        if (current) this.set({ replay: { ...current, paused: position.paused, speed: position.speed } });
      },
      (err: unknown) => this.log(`viewer: replay ${route} failed: ${String(err)}`),
    );
  }

  playPause(): Promise<void> {
    return this.replayControl(this.state.replay?.paused ? 'resume' : 'pause');
  }

  seek(turn: number): Promise<void> {
    return this.replayControl('seek', { turn });
  }

  rearrange(): void {
    this.stadium({ type: 'rearrange' });
  }

  // Sends every marker's place, then draws what the last answer shows.
  async keepPositions(positions: KeptPosition[]): Promise<void> {
    let last: GameSnapshot | undefined;
    await Promise.all(
      positions.map((p) =>
        this.ports.requests
          .remote('PATCH', `remote/players/${p.side}/${p.number}`, { X: p.X, Y: p.Y })
          .then(
            (answer) => {
              if (answer.body?.game_snapshot) last = answer.body.game_snapshot;
            },
            (err: unknown) => this.log(`viewer: moving ${p.side} ${p.number} failed: ${String(err)}`),
          ),
      ),
    );
    if (last) this.set({ snapshot: last, drawing: drawSnapshot(last) });
    this.stadium({ type: 'positions-kept' });
  }
}

const REASONS = ['TIME_IS_OVER', 'WAITING_EXPIRED', 'NO_ENOUGH_PLAYER', 'EXTERNAL_REQUEST', 'KNOCKOUT'];

function reasonName(reason: number | undefined): string {
  return REASONS[reason ?? 0] ?? String(reason);
}
