import { describe, expect, it } from 'vitest';
import {
  ALERT_CONNECTING,
  ALERT_SETUP,
  ALERT_UPSTREAM,
  Viewer,
  type Answer,
  type KeptPosition,
  type SoundRole,
} from './viewer';
import type { CommandAnswer, GameSetup, GameSnapshot, SetupAnswer, UpdateData } from './types';

// A viewer with recorded sounds and requests; answers are given by the test.
function fixture(setup: Answer<SetupAnswer> | Error = { status: 200, body: { connection_state: 'up', game_setup: {} } }) {
  const sounds: SoundRole[] = [];
  const requests: { method: string; path: string; body: unknown }[] = [];
  let setupCalls = 0;
  let remoteAnswer: (path: string, body: unknown) => Answer<CommandAnswer> | Error = () => ({ status: 200, body: {} });
  const viewer = new Viewer({
    sounds: { play: (r) => sounds.push(r), setAmbience: () => undefined },
    requests: {
      setup: () => {
        setupCalls++;
        return setup instanceof Error ? Promise.reject(setup) : Promise.resolve(setup);
      },
      remote: (method, path, body) => {
        requests.push({ method, path, body });
        const a = remoteAnswer(path, body);
        return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
      },
    },
    log: () => undefined,
  });
  return {
    viewer,
    sounds,
    requests,
    setupCalls: () => setupCalls,
    answerRemote: (f: typeof remoteAnswer) => (remoteAnswer = f),
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function snapshot(state: string, extra: Partial<GameSnapshot> = {}): GameSnapshot {
  return {
    state: state as GameSnapshot['state'],
    turn: 10,
    home_team: { players: [{ number: 5, position: { x: 4000, y: 5000 } }], score: 1 },
    away_team: { side: 'AWAY', players: [], score: 2 },
    ball: { position: { x: 10000, y: 5000 }, holder: null },
    ...extra,
  };
}

function frame(state: string, extra: Partial<GameSnapshot> = {}, clocks = { time: '04:00', shot: '15' }): UpdateData {
  return { game_event: { game_snapshot: snapshot(state, extra) }, time_remaining: clocks.time, shot_time: clocks.shot };
}

async function listening(setup: GameSetup = {}) {
  const f = fixture({ status: 200, body: { connection_state: 'up', game_setup: setup } });
  f.viewer.streamOpened();
  await settle();
  return f;
}

describe('connection handling', () => {
  it('asks for the setup when the stream opens and listens when the match is up', async () => {
    const f = fixture({ status: 200, body: { connection_state: 'up', game_setup: { dev_mode: true, home_team: { name: 'Reds' } } } });
    expect(f.viewer.state.connection.setup.home_team?.name).toBe('Home');
    f.viewer.streamOpened();
    expect(f.viewer.state.connection.status).toBe('setting-up');
    await settle();
    expect(f.setupCalls()).toBe(1);
    expect(f.viewer.state.connection).toMatchObject({ status: 'listening', setup: { dev_mode: true, home_team: { name: 'Reds' } } });
  });

  it.each([
    { what: 'a 502 answer', answer: { status: 502, body: { error: 'boom' } } as Answer<SetupAnswer>, text: 'Error: boom' },
    { what: 'a failed request', answer: new Error('Failed to fetch'), text: 'Error: Failed to fetch' },
  ])('is broken after $what, with the alert', async ({ answer, text }) => {
    const f = fixture(answer);
    f.viewer.streamOpened();
    await settle();
    expect(f.viewer.state.connection.status).toBe('broken');
    expect(f.viewer.state.stadium).toMatchObject({
      status: 'ALERT',
      event_data: { kind: 'alert', title: ALERT_SETUP, text },
    });
  });

  it('counts stream failures in the alert, sounds the first, and recovers on reopening', async () => {
    const f = await listening({ home_team: { name: 'Reds' } });
    f.viewer.streamFailed();
    f.viewer.streamFailed();
    f.viewer.streamFailed();
    expect(f.viewer.state.connection).toMatchObject({ status: 'connecting', setup: { home_team: { name: 'Home' } } });
    expect(f.viewer.state.stadium.event_data).toEqual({
      kind: 'alert',
      title: ALERT_CONNECTING,
      text: 'Wait the connection be established\n\nRetrying 3',
    });
    expect(f.sounds).toEqual(['connection-lost']);
    f.viewer.streamOpened();
    await settle();
    expect(f.sounds).toEqual(['connection-lost', 'reconnected']);
    expect(f.viewer.state.stadium.status).toBe('PLAYING');
    expect(f.viewer.state.connection).toMatchObject({ status: 'listening', setup: { home_team: { name: 'Reds' } } });
    f.viewer.streamFailed();
    expect(f.viewer.state.stadium.event_data).toMatchObject({ text: 'Wait the connection be established\n\nRetrying 1' });
  });

  it('counts lost links to the match, then sets up again when the link is back', async () => {
    const f = await listening();
    f.viewer.handle('connection_lots', {});
    f.viewer.handle('connection_lots', {});
    expect(f.viewer.state.connection.status).toBe('upstream-down');
    expect(f.viewer.state.stadium.event_data).toEqual({
      kind: 'alert',
      title: ALERT_UPSTREAM,
      text:
        'The frontend application is not connected to the GameServer.\n' +
        'Wait the connection be reestablished \n\nRetrying 2',
    });
    expect(f.sounds).toEqual(['connection-lost']);
    f.viewer.handle('connection_reestablished', {});
    expect(f.sounds).toEqual(['connection-lost', 'reconnected']);
    await settle();
    expect(f.setupCalls()).toBe(2);
    expect(f.viewer.state.connection.status).toBe('listening');
    expect(f.viewer.state.stadium.status).toBe('PLAYING');
  });

  it('does not set up again when the repeated last frame says the link is back while listening', async () => {
    const f = await listening();
    f.viewer.handle('connection_reestablished', {});
    f.viewer.handle('connection_reestablished', {});
    await settle();
    expect(f.setupCalls()).toBe(1);
    expect(f.sounds).toEqual([]);
  });

  it('ignores a lost link once the final scoreboard shows', async () => {
    const f = await listening();
    f.viewer.handle('game_over', { ...frame('OVER'), game_event: { game_snapshot: snapshot('OVER'), game_over: { reason: 'TIME_IS_OVER' } } });
    f.viewer.handle('connection_lots', {});
    expect(f.viewer.state.stadium.status).toBe('OVER');
    expect(f.viewer.state.connection.status).toBe('listening');
  });
});

describe('frames', () => {
  it('draws the snapshot, whistles at kick-off and sounds a kick when the ball leaves its holder', async () => {
    const f = await listening();
    const holder = { number: 5, team_side: 'HOME' as const };
    f.viewer.handle('state_change', frame('GET_READY'));
    f.viewer.handle('state_change', frame('LISTENING', { ball: { position: { x: 4100, y: 5000 }, holder } }));
    f.viewer.handle('state_change', frame('PLAYING', { ball: { position: { x: 4100, y: 5000 }, holder } }));
    f.viewer.handle('state_change', frame('LISTENING', { ball: { position: { x: 6000, y: 5000 }, holder: null } }));
    expect(f.sounds).toEqual(['whistle', 'kick']);
    expect(f.viewer.state.drawing.ball.left).toBe(30);
    expect(f.viewer.state.drawing.markers.find((m) => m.side === 'HOME' && m.number === 5)?.present).toBe(true);
  });

  it('updates the panel from frames only when a clock changes', async () => {
    const f = await listening();
    f.viewer.handle('state_change', frame('LISTENING', {}, { time: '04:59', shot: '15' }));
    expect(f.viewer.state.stadium.panel).toEqual({ time_remaining: '04:59', shot_time: '15', home_score: 1, away_score: 2 });
    const scored = frame('LISTENING', { home_team: { score: 7 } }, { time: '04:59', shot: '15' });
    f.viewer.handle('state_change', scored);
    expect(f.viewer.state.stadium.panel.home_score).toBe(1);
  });

  it('celebrates a goal outside development mode until the next frame', async () => {
    const f = await listening({ dev_mode: false });
    const goal = { ...frame('PLAYING'), game_event: { game_snapshot: snapshot('PLAYING'), goal: { side: 'AWAY' as const } } };
    f.viewer.handle('goal', goal);
    expect(f.sounds).toEqual(['goal']);
    expect(f.viewer.state.stadium).toMatchObject({ status: 'GOAL', event_data: { kind: 'goal', side: 'away' } });
    expect(f.viewer.state.stadium.panel.away_score).toBe(2);
    f.viewer.handle('state_change', frame('GET_READY'));
    expect(f.viewer.state.stadium.status).toBe('PLAYING');
  });

  it('shows no celebration in development mode but still sounds and scores', async () => {
    const f = await listening({ dev_mode: true });
    const goal = { ...frame('PLAYING'), game_event: { game_snapshot: snapshot('PLAYING', { home_team: { score: 4 } }), goal: { side: 'HOME' as const } } };
    f.viewer.handle('goal', goal);
    expect(f.sounds).toEqual(['goal']);
    expect(f.viewer.state.stadium.status).toBe('PLAYING');
    expect(f.viewer.state.stadium.panel.home_score).toBe(4);
  });

  it('ignores players leaving after the game is over', async () => {
    const f = await listening();
    f.viewer.handle('state_change', frame('PLAYING'));
    f.viewer.handle('game_over', { ...frame('OVER'), game_event: { game_snapshot: snapshot('OVER'), game_over: { reason: 'KNOCKOUT' } } });
    const before = f.viewer.state;
    f.viewer.handle('lost_player', frame('OVER', { home_team: { players: [] } }));
    expect(f.viewer.state).toBe(before);
    expect(f.sounds).not.toContain('lost-player');
    expect(f.viewer.state.stadium).toMatchObject({ status: 'OVER', event_data: { kind: 'over', reason: 'KNOCKOUT' } });
  });

  it('handles players leaving during the match', async () => {
    const f = await listening();
    f.viewer.handle('lost_player', frame('LISTENING', { home_team: { players: [] } }));
    expect(f.sounds).toEqual(['lost-player']);
    expect(f.viewer.state.drawing.markers.every((m) => !m.present)).toBe(true);
  });

  it('holds the stadium at a breakpoint and releases it', async () => {
    const f = await listening({ dev_mode: true });
    f.viewer.handle('breakpoint', { ...frame('PLAYING'), debug_mode: true });
    expect(f.viewer.state.stadium.status).toBe('DEBUGGING');
    f.viewer.handle('state_change', frame('PLAYING'));
    expect(f.viewer.state.stadium.status).toBe('DEBUGGING');
    f.viewer.handle('debug_released', {});
    expect(f.viewer.state.stadium.status).toBe('PLAYING');
  });

  it('shows buffering with its percentage and ignores pings and bad data', async () => {
    const f = await listening();
    f.viewer.handleEvent('buffering', '{"buffer_percentile": 40}');
    expect(f.viewer.state.stadium.event_data).toEqual({ kind: 'buffering', percent: 40 });
    f.viewer.handleEvent('buffer_ready', '{}');
    expect(f.viewer.state.stadium.status).toBe('PLAYING');
    const before = f.viewer.state;
    f.viewer.handleEvent('ping', 'ping');
    f.viewer.handleEvent('state_change', '{not json');
    expect(f.viewer.state).toBe(before);
  });
});

describe('debug toolbar', () => {
  it('toggles the pause belief on any JSON answer, not on a failed request', async () => {
    const f = await listening({ dev_mode: true });
    await f.viewer.pauseResume();
    expect(f.viewer.state.held).toBe(true);
    f.answerRemote(() => ({ status: 500, body: {} }));
    await f.viewer.pauseResume();
    expect(f.viewer.state.held).toBe(false);
    f.answerRemote(() => new Error('Failed to fetch'));
    await f.viewer.pauseResume();
    expect(f.viewer.state.held).toBe(false);
    expect(f.sounds).toEqual(['click', 'click', 'click']);
    expect(f.requests.map((r) => `${r.method} ${r.path} ${JSON.stringify(r.body)}`)).toEqual([
      'POST remote/pause-resume {}',
      'POST remote/pause-resume {}',
      'POST remote/pause-resume {}',
    ]);
  });

  it('steps with next-order and next-turn', async () => {
    const f = await listening({ dev_mode: true });
    await f.viewer.nextOrder();
    await f.viewer.nextTurn();
    expect(f.requests.map((r) => r.path)).toEqual(['remote/next-order', 'remote/next-turn']);
  });

  it('keeps positions with one PATCH per marker and draws the last answer', async () => {
    const f = await listening({ dev_mode: true });
    f.viewer.handle('breakpoint', frame('PLAYING'));
    f.viewer.rearrange();
    expect(f.viewer.state.stadium.status).toBe('REARRANGING');
    let answered = 0;
    f.answerRemote((path, body) => {
      answered++;
      const { X, Y } = body as { X: number; Y: number };
      // The plain form: sides as numbers, zero fields left out.
      const snap: GameSnapshot = { home_team: { players: [{ number: answered, position: { x: X, y: Y } }] } };
      return answered === 2 ? { status: 500, body: {} } : { status: 200, body: { game_snapshot: snap } };
    });
    const positions: KeptPosition[] = [
      { side: 'home', number: 1, X: 0, Y: 5000 },
      { side: 'home', number: 2, X: 2000, Y: 5000 },
      { side: 'away', number: 7, X: 14700, Y: -400 },
    ];
    await f.viewer.keepPositions(positions);
    expect(f.requests.map((r) => `${r.method} ${r.path} ${JSON.stringify(r.body)}`)).toEqual([
      'PATCH remote/players/home/1 {"X":0,"Y":5000}',
      'PATCH remote/players/home/2 {"X":2000,"Y":5000}',
      'PATCH remote/players/away/7 {"X":14700,"Y":-400}',
    ]);
    expect(f.viewer.state.stadium.status).toBe('DEBUGGING');
    const drawn = f.viewer.state.drawing.markers.filter((m) => m.present);
    expect(drawn).toHaveLength(1);
    expect(drawn[0]).toMatchObject({ side: 'HOME', number: 3, left: 73.5, top: 104 });
  });
});

describe('replay timeline', () => {
  const info = { first_turn: 0, last_turn: 6000, goals: [120, 3400], paused: true, speed: 1 };

  it('shows a timeline only when the setup answer says it is a replay', async () => {
    const live = await listening();
    expect(live.viewer.state.replay).toBeNull();
    await live.viewer.playPause();
    expect(live.requests).toEqual([]);

    const f = fixture({ status: 200, body: { connection_state: 'up', game_setup: {}, replay: info } });
    f.viewer.streamOpened();
    await settle();
    expect(f.viewer.state.replay).toEqual({ info, paused: true, speed: 1 });
  });

  it('sends the controls to the replay routes and follows their answers, not failures', async () => {
    const f = fixture({ status: 200, body: { connection_state: 'up', game_setup: {}, replay: info } });
    f.viewer.streamOpened();
    await settle();
    f.answerRemote((path) =>
      path === 'replay/next-goal'
        ? ({ status: 409, body: { error: 'no later goal' } } as unknown as Answer<CommandAnswer>)
        : ({ status: 200, body: { turn: 7, paused: path !== 'replay/resume', speed: 2, finished: false } } as unknown as Answer<CommandAnswer>),
    );
    await f.viewer.playPause();
    expect(f.viewer.state.replay).toMatchObject({ paused: false, speed: 2 });
    await f.viewer.seek(2500);
    expect(f.viewer.state.replay?.paused).toBe(true);
    await f.viewer.replayControl('next-goal');
    expect(f.viewer.state.replay?.paused).toBe(true);
    expect(f.requests.map((r) => [r.method, r.path, r.body])).toEqual([
      ['POST', 'replay/resume', {}],
      ['POST', 'replay/seek', { turn: 2500 }],
      ['POST', 'replay/next-goal', {}],
    ]);
  });
});
