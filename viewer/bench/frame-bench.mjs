// The viewer's benchmark: the size of js/bundle.js and, in Chromium, the time
// to handle and draw one frame, over every frame of a whole recorded match
// fed as fast as the page takes them.
//
//   node viewer/bench/frame-bench.mjs <build dir>
//
// It plays one match headless (rush mode, the example team on both sides,
// recorded), then serves the viewer from the program and feeds the recorded
// match to the page. One frame's time runs from handing the frame's JSON
// text to the viewer to the end of the forced style and layout of the
// field after the render it caused; paint is left to the browser.

import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { recordFrames } from '../tools/record-frames.mjs';

const build = resolve(process.argv[2] ?? 'build');
process.env.KAVEX_BIN_DIR ??= join(build, 'bin');
process.env.KAVEX_ARTIFACTS ??= join(build, 'viewer-artifacts');
const { freePort, launch, paths, start, startServer, sleep } = await import('../e2e/harness.mjs');

const bundle = join(build, 'viewer-dist', 'js', 'bundle.js');
const bundleBytes = statSync(bundle).size;
const bundleGzip = gzipSync(readFileSync(bundle), { level: 9 }).length;

// 1. A whole match, recorded.
const dir = mkdtempSync(join(tmpdir(), 'kavex-frame-bench-'));
const record = join(dir, 'match.kavex');
const grpcPort = await freePort();
const t0 = Date.now();
const server = start('bench-match-server', paths.kavex, [
  'play', '--headless', '--quiet', '--grpc-port', `${grpcPort}`, '--timer-mode', 'rush',
  '--listening-duration', '20ms', '--get-ready-duration', '10ms', '--knockout-time-limit', '10m',
  '--record-path', record,
]);
const watcher = start('bench-match-watcher', join(process.env.KAVEX_BIN_DIR, 'example_watcher'), [
  '--server', `127.0.0.1:${grpcPort}`, '--wait', '30',
]);
await sleep(300);
const team = start('bench-match-team', paths.team, ['--server', `127.0.0.1:${grpcPort}`, '--side', 'both']);
const end = await watcher.exited;
await server.stop();
await team.stop();
if (end.code !== 0) throw new Error(`the recorded match did not end well (watcher ${JSON.stringify(end)})`);
const { frames } = recordFrames(record);
rmSync(dir, { recursive: true, force: true });
const matchSeconds = (Date.now() - t0) / 1000;

// 2. The page, from the program, fed the match's frames.
const httpPort = await freePort();
const viewerServer = await startServer('bench-viewer-server', { grpcPort: await freePort(), httpPort });
const browser = await launch();
const page = await browser.context.newPage();
await page.goto(`http://127.0.0.1:${httpPort}/`);
await page.waitForSelector('.link-listening', { timeout: 30000 });

// The first 500 frames warm the page up (compilation, caches) and are fed
// again with the rest.
const feed = async (list) => {
  const times = [];
  const handling = [];
  const batch = 500;
  for (let i = 0; i < list.length; i += batch) {
    const part = list.slice(i, i + batch);
    const got = await page.evaluate(async (part) => {
      const viewer = window.kavexViewer;
      const field = document.querySelector('.field');
      const out = [];
      for (const f of part) {
        const t = performance.now();
        viewer.handleEvent(f.name, f.text);
        const handled = performance.now();
        await Promise.resolve(); // the render queued by the frame runs first
        field.getBoundingClientRect();
        field.querySelector('.player')?.getBoundingClientRect();
        out.push([performance.now() - t, handled - t]);
      }
      return out;
    }, part);
    for (const [all, handle] of got) {
      times.push(all);
      handling.push(handle);
    }
  }
  return { times, handling };
};
await feed(frames.slice(0, 500));
const { times, handling } = await feed(frames);
await browser.close();
await viewerServer.stop();

times.sort((a, b) => a - b);
handling.sort((a, b) => a - b);
const quantile = (list, p) => list[Math.min(list.length - 1, Math.floor(p * list.length))];
const q = (p) => quantile(times, p);
const rows = [
  ['js/bundle.js (minified) (kB)', (bundleBytes / 1000).toFixed(1)],
  ['js/bundle.js gzip -9 (kB)', (bundleGzip / 1000).toFixed(1)],
  ['frames of the match', String(times.length)],
  ['handle + draw one frame p50 (ms)', q(0.5).toFixed(3)],
  ['handle + draw one frame p99 (ms)', q(0.99).toFixed(3)],
  ['handle + draw one frame max (ms)', times[times.length - 1].toFixed(3)],
  ['  of which handling (parse, state) p50 (ms)', quantile(handling, 0.5).toFixed(3)],
  ['  of which handling (parse, state) p99 (ms)', quantile(handling, 0.99).toFixed(3)],
  ['frames over 25 ms (one frame at 40/s)', String(times.filter((t) => t > 25).length)],
  ['recording the match (s)', matchSeconds.toFixed(1)],
];
console.log('\n| viewer (Chromium, 22 players)                  |        value |');
console.log('|------------------------------------------------|--------------|');
for (const [k, v] of rows) console.log(`| ${k.padEnd(46)} | ${v.padStart(12)} |`);
process.exit(0);
