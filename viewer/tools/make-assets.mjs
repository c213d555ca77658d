// Makes the viewer's pictures and sounds (public/images, public/sounds,
// public/favicon.png, public/loader.gif). Everything is drawn or synthesised
// here; the outputs are committed, so a build never needs this script.
//
//   node tools/make-assets.mjs          (needs /usr/bin/chromium for the pictures)
//
// Sounds: mono WAV, 8-bit, synthesised sample by sample with a fixed seed.
// Pictures: SVG drawn by Chromium into PNG and JPEG; the loader is an
// animated GIF written by the small encoder below.

import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const pub = join(here, '..', 'public');
mkdirSync(join(pub, 'images'), { recursive: true });
mkdirSync(join(pub, 'sounds'), { recursive: true });

// ---------------------------------------------------------------- sounds

let seed = 12345;
function noise() {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return (seed / 0x3fffffff) - 1;
}

function wav(rate, samples) {
  const n = samples.length;
  const b = Buffer.alloc(44 + n);
  b.write('RIFF', 0);
  b.writeUInt32LE(36 + n, 4);
  b.write('WAVE', 8);
  b.write('fmt ', 12);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); // PCM
  b.writeUInt16LE(1, 22); // mono
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate, 28);
  b.writeUInt16LE(1, 32);
  b.writeUInt16LE(8, 34);
  b.write('data', 36);
  b.writeUInt32LE(n, 40);
  for (let i = 0; i < n; i++) {
    const v = Math.max(-1, Math.min(1, samples[i]));
    b[44 + i] = Math.round(128 + v * 127);
  }
  return b;
}

function render(rate, seconds, f) {
  const out = new Float32Array(Math.round(rate * seconds));
  for (let i = 0; i < out.length; i++) out[i] = f(i / rate, i);
  return out;
}

const TAU = Math.PI * 2;
const env = (t, attack, decay) => (t < attack ? t / attack : Math.exp(-(t - attack) / decay));

function tones(rate, notes, gap = 0.03) {
  // notes: [frequency, seconds]
  const total = notes.reduce((s, [, d]) => s + d + gap, 0) + 0.05;
  return render(rate, total, (t) => {
    let start = 0;
    for (const [f, d] of notes) {
      if (t >= start && t < start + d + 0.2) {
        const u = t - start;
        const e = env(u, 0.005, d / 2.5);
        return 0.55 * e * (Math.sin(TAU * f * u) + 0.3 * Math.sin(TAU * 2 * f * u));
      }
      start += d + gap;
    }
    return 0;
  });
}

const R = 22050;
const sounds = {
  whistle: render(R, 1.25, (t) => {
    const blast = (t0, len) => {
      const u = t - t0;
      if (u < 0 || u > len) return 0;
      const e = Math.min(1, u / 0.02, (len - u) / 0.04);
      const trill = 0.65 + 0.35 * Math.sin(TAU * 28 * u);
      const f = 2900 + 60 * Math.sin(TAU * 28 * u);
      return e * trill * (0.6 * Math.sin(TAU * f * u) + 0.15 * noise());
    };
    return blast(0, 0.32) + blast(0.45, 0.75);
  }),
  kick: render(R, 0.3, (t) => {
    const f = 50 + 110 * Math.exp(-t / 0.03);
    const body = Math.sin(TAU * f * t) * Math.exp(-t / 0.07);
    const click = noise() * Math.exp(-t / 0.006);
    return 0.9 * body + 0.5 * click;
  }),
  'new-player': tones(R, [
    [660, 0.09],
    [990, 0.16],
  ]),
  'lost-player': tones(R, [
    [660, 0.09],
    [440, 0.18],
  ]),
  'connection-lost': tones(R, [
    [880, 0.1],
    [660, 0.1],
    [440, 0.22],
  ]),
  reconnected: tones(R, [
    [523, 0.08],
    [659, 0.08],
    [784, 0.16],
  ]),
  click: render(R, 0.04, (t) => (noise() * 0.6 + Math.sin(TAU * 1800 * t) * 0.5) * Math.exp(-t / 0.006)),
};

// The goal: a murmuring crowd that rises into a roar at 4.2 s (where the
// viewer's cut starts), horns over it, then cheering to the end (12.5 s).
{
  const rate = 11025;
  const lp = [0, 0, 0];
  sounds.goal = render(rate, 12.5, (t) => {
    const n = noise();
    lp[0] += 0.08 * (n - lp[0]); // low rumble
    lp[1] += 0.35 * (n - lp[1]); // voices
    lp[2] += 0.7 * (n - lp[2]);
    const murmur = 0.18 * lp[1] + 0.25 * lp[0];
    let level = 0.35;
    if (t > 3.6) level = Math.min(1, 0.35 + (t - 3.6) * 1.2);
    const surge = 1 + 0.25 * Math.sin(TAU * 0.7 * t) + 0.15 * Math.sin(TAU * 2.3 * t);
    const roar = t > 4.0 ? Math.min(1, (t - 4.0) * 2) * (0.55 * lp[1] + 0.35 * lp[2] + 0.4 * lp[0]) * surge : 0;
    let horn = 0;
    for (const [t0, len] of [
      [4.35, 0.9],
      [5.45, 0.45],
      [6.05, 1.3],
    ]) {
      const u = t - t0;
      if (u > 0 && u < len) {
        const e = Math.min(1, u / 0.05, (len - u) / 0.1);
        const saw = (f) => 2 * ((f * u) % 1) - 1;
        horn += 0.16 * e * (saw(233) + saw(311) + 0.6 * saw(466));
      }
    }
    const chant = t > 8 ? 0.12 * Math.sin(TAU * 2 * t) ** 2 * lp[1] : 0;
    return level * murmur + roar * 0.9 + horn + chant;
  });
  writeFileSync(join(pub, 'sounds', 'goal.wav'), wav(rate, sounds.goal));
  delete sounds.goal;
}
for (const [name, samples] of Object.entries(sounds)) writeFileSync(join(pub, 'sounds', `${name}.wav`), wav(R, samples));

// ---------------------------------------------------------------- loader.gif

// An animated GIF of a spinning ball: 12 frames, 48 x 48, 4 colours. The
// LZW stream restarts every 250 codes so every code keeps 3+1 bits... kept
// simple: codes are written with the minimum size and a clear code before
// the table would grow.
function gif(width, height, palette, frames, delayCs) {
  const bytes = [];
  const push = (...b) => bytes.push(...b);
  const u16 = (v) => push(v & 255, v >> 8);
  push(...Buffer.from('GIF89a'));
  u16(width);
  u16(height);
  const bits = Math.max(2, Math.ceil(Math.log2(palette.length)));
  push(0xf0 | (bits - 1), 0, 0);
  for (let i = 0; i < 1 << bits; i++) push(...(palette[i] ?? [0, 0, 0]));
  push(0x21, 0xff, 11, ...Buffer.from('NETSCAPE2.0'), 3, 1, 0, 0, 0); // loop forever
  for (const pixels of frames) {
    push(0x21, 0xf9, 4, 0x08 | 0x01, delayCs & 255, delayCs >> 8, 0, 0); // transparent index 0, restore background
    push(0x2c);
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    push(0);
    push(bits);
    const clear = 1 << bits;
    const codeSize = bits + 1;
    // Uncompressed LZW: literal codes only, a clear code often enough that
    // the decoder's table never grows past what codeSize can address.
    const codes = [];
    let sinceClear = 0;
    codes.push(clear);
    for (const p of pixels) {
      codes.push(p);
      if (++sinceClear === (1 << codeSize) - clear - 3) {
        codes.push(clear);
        sinceClear = 0;
      }
    }
    codes.push(clear + 1);
    const data = [];
    let acc = 0;
    let n = 0;
    for (const c of codes) {
      acc |= c << n;
      n += codeSize;
      while (n >= 8) {
        data.push(acc & 255);
        acc >>= 8;
        n -= 8;
      }
    }
    if (n > 0) data.push(acc & 255);
    for (let i = 0; i < data.length; i += 255) {
      const block = data.slice(i, i + 255);
      push(block.length, ...block);
    }
    push(0);
  }
  push(0x3b);
  return Buffer.from(bytes);
}

{
  const size = 48;
  const palette = [
    [0, 0, 0],
    [255, 255, 255],
    [30, 30, 30],
    [255, 230, 109],
  ];
  const frames = [];
  for (let f = 0; f < 12; f++) {
    const a0 = (f / 12) * TAU;
    const px = new Array(size * size).fill(0);
    for (let y = 0; y < size; y++) {
      for (let x = 0; x < size; x++) {
        const dx = x + 0.5 - size / 2;
        const dy = y + 0.5 - size / 2;
        const r = Math.hypot(dx, dy);
        let c = 0;
        if (r < 15) {
          // a ball with five dark patches turning with the frame
          c = 1;
          for (let k = 0; k < 5; k++) {
            const a = a0 + (k * TAU) / 5;
            if (Math.hypot(dx - Math.cos(a) * 9, dy - Math.sin(a) * 9) < 3.6) c = 2;
          }
          if (r < 4) c = 2;
        } else if (r > 19 && r < 22) {
          // an orbit of light chasing around the ball
          const a = Math.atan2(dy, dx);
          const d = (((a - a0) % TAU) + TAU) % TAU;
          if (d < 1.6) c = 3;
        }
        px[y * size + x] = c;
      }
    }
    frames.push(px);
  }
  const loader = gif(size, size, palette, frames, 8);
  writeFileSync(join(pub, 'loader.gif'), loader);
  writeFileSync(join(pub, 'images', 'loader.gif'), loader);
}

// ---------------------------------------------------------------- pictures

const ballSVG = (size) => `
<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 100 100">
  <defs>
    <radialGradient id="g" cx="38%" cy="32%" r="70%">
      <stop offset="0" stop-color="#ffffff"/><stop offset="0.7" stop-color="#e9e9e9"/><stop offset="1" stop-color="#a8a8a8"/>
    </radialGradient>
    <clipPath id="c"><circle cx="50" cy="50" r="47"/></clipPath>
  </defs>
  <circle cx="50" cy="50" r="47" fill="url(#g)" stroke="#333" stroke-width="3"/>
  <g clip-path="url(#c)" fill="#222">
    <polygon points="50,34 65,45 59,62 41,62 35,45"/>
    <polygon points="50,0 62,8 58,20 42,20 38,8"/>
    <polygon points="94,40 100,55 92,68 82,60 84,45"/>
    <polygon points="6,40 0,55 8,68 18,60 16,45"/>
    <polygon points="28,88 40,82 50,92 44,104 30,100"/>
    <polygon points="72,88 60,82 50,92 56,104 70,100"/>
  </g>
  <g stroke="#222" stroke-width="2.5" fill="none" clip-path="url(#c)">
    <path d="M50 34V20M65 45l19 0M35 45L16 45M59 62l10 22M41 62l-10 22"/>
  </g>
</svg>`;

// A team crest: a shield in the team's colours with a stylised ball.
const crestSVG = (size, primary, secondary, letter, stripes) => `
<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 200 200">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#1e2836"/><stop offset="1" stop-color="#0b1017"/>
    </linearGradient>
    <clipPath id="s"><path d="M100 22 L164 44 V100 C164 140 136 166 100 180 C64 166 36 140 36 100 V44 Z"/></clipPath>
  </defs>
  <rect width="200" height="200" fill="url(#bg)"/>
  <path d="M100 22 L164 44 V100 C164 140 136 166 100 180 C64 166 36 140 36 100 V44 Z" fill="${primary}"/>
  <g clip-path="url(#s)" fill="${secondary}" opacity="0.9">${stripes}</g>
  <path d="M100 22 L164 44 V100 C164 140 136 166 100 180 C64 166 36 140 36 100 V44 Z" fill="none" stroke="${secondary}" stroke-width="7"/>
  <circle cx="100" cy="98" r="30" fill="#fff" stroke="#222" stroke-width="4"/>
  <polygon points="100,84 112,93 108,107 92,107 88,93" fill="#222"/>
  <text x="100" y="162" text-anchor="middle" font-family="DejaVu Sans, sans-serif" font-weight="bold" font-size="26" fill="${secondary}" stroke="#0006" stroke-width="1">${letter}</text>
</svg>`;

const faviconSVG = (size) => `
<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
  <rect x="2" y="2" width="60" height="60" rx="14" fill="#2f8a3e"/>
  <path d="M32 2v60M2 32h60" stroke="#ffffff88" stroke-width="2"/>
  <circle cx="32" cy="32" r="11" fill="none" stroke="#ffffff88" stroke-width="2"/>
  <circle cx="32" cy="32" r="8" fill="#fff" stroke="#222" stroke-width="2"/>
  <polygon points="32,27 36,30 34.5,35 29.5,35 28,30" fill="#222"/>
</svg>`;

const { chromium } = await import('playwright-core');
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run'],
});
const page = await browser.newPage({ deviceScaleFactor: 1 });
async function raster(svg, size, file, type) {
  await page.setViewportSize({ width: size, height: size });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  const options = type === 'jpeg' ? { type, quality: 88 } : { type, omitBackground: true };
  await page.screenshot({ path: file, clip: { x: 0, y: 0, width: size, height: size }, ...options });
}
await raster(ballSVG(64), 64, join(pub, 'images', 'ball.png'), 'png');
await raster(faviconSVG(64), 64, join(pub, 'favicon.png'), 'png');
const hoops = [0, 1, 2, 3, 4].map((i) => `<rect x="20" y="${40 + i * 32}" width="170" height="14"/>`).join('');
const bars = [0, 1, 2].map((i) => `<rect x="${48 + i * 40}" y="10" width="18" height="180"/>`).join('');
await raster(crestSVG(200, '#d62828', '#ffffff', 'HOME', bars), 200, join(pub, 'images', 'profile-team-home.jpg'), 'jpeg');
await raster(crestSVG(200, '#1f7a8c', '#e1f4f3', 'AWAY', hoops), 200, join(pub, 'images', 'profile-team-away.jpg'), 'jpeg');
await browser.close();
console.log('assets written to', pub);
