import { afterEach, describe, expect, it, vi } from 'vitest';
import { BrowserSounds } from './browser';

// A stand-in for the Web Audio API that records what would be heard.
class FakeContext {
  static last: FakeContext | null = null;
  state: 'suspended' | 'running' = 'suspended';
  currentTime = 10;
  destination = {};
  started: { args: number[]; gain: string[] }[] = [];
  constructor() {
    FakeContext.last = this;
  }
  resume() {
    this.state = 'running';
    return Promise.resolve();
  }
  decodeAudioData() {
    return Promise.resolve({});
  }
  createGain() {
    const log: string[] = [];
    return {
      log,
      gain: {
        set value(v: number) {
          log.push(`value ${v}`);
        },
        setValueAtTime: (v: number, t: number) => log.push(`set ${v} at ${t}`),
        linearRampToValueAtTime: (v: number, t: number) => log.push(`ramp to ${v} at ${t}`),
      },
      connect: (d: unknown) => d,
    };
  }
  createBufferSource() {
    const ctx = this;
    let gainLog: string[] = [];
    return {
      buffer: null,
      connect(g: { log: string[] }) {
        gainLog = g.log;
        return g;
      },
      start(...args: number[]) {
        ctx.started.push({ args, gain: gainLog });
      },
    };
  }
}

function browser() {
  const listeners: Record<string, () => void> = {};
  const fetched: string[] = [];
  vi.stubGlobal('window', { addEventListener: (type: string, f: () => void) => (listeners[type] = f) });
  vi.stubGlobal('AudioContext', FakeContext);
  vi.stubGlobal('fetch', (url: string) => {
    fetched.push(url);
    return Promise.resolve({ arrayBuffer: () => Promise.resolve(new ArrayBuffer(8)) });
  });
  FakeContext.last = null;
  return { listeners, fetched };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('sounds', () => {
  it('plays nothing before the person interacts with the page, and queues nothing', async () => {
    const b = browser();
    const sounds = new BrowserSounds();
    sounds.play('kick');
    await settle();
    expect(b.fetched).toEqual([]);
    b.listeners.pointerdown();
    await settle();
    expect(b.fetched).toHaveLength(8); // every sound is loaded once the audio may run
    expect(FakeContext.last?.started).toEqual([]); // the early kick was not kept
  });

  it('plays only while the audio output runs', async () => {
    const b = browser();
    const sounds = new BrowserSounds();
    b.listeners.keydown();
    await settle();
    const ctx = FakeContext.last!;
    ctx.state = 'suspended';
    sounds.play('whistle');
    await settle();
    expect(ctx.started).toHaveLength(0);
    ctx.state = 'running';
    sounds.play('whistle');
    await settle();
    expect(ctx.started.map((s) => s.args)).toEqual([[10]]);
  });

  it('cuts the goal sound from 4.2 s for 8 s at volume 0.3, fading out over 5 s from 3 s on', async () => {
    const b = browser();
    const sounds = new BrowserSounds();
    b.listeners.pointerdown();
    await settle();
    sounds.play('goal');
    await settle();
    const [goal] = FakeContext.last!.started;
    expect(goal.args).toEqual([10, 4.2, 8]);
    expect(goal.gain).toEqual(['set 0.3 at 10', 'set 0.3 at 13', 'ramp to 0 at 18']);
  });
});
