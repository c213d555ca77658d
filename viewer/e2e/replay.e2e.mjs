// A replay in Chromium: a record made by the real program with the example
// team (rush mode, a few hundred turns), replayed with the viewer. The
// timeline shows under the field; dragging on it seeks, space pauses and "."
// steps exactly one turn.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, equal, freePort, launch, paths, run, screenshot, sleep, start, startTeam, teams, watch } from './harness.mjs';

const dir = mkdtempSync(join(tmpdir(), 'kavex-viewer-replay-'));
const record = join(dir, 'match.kavex');
const httpPort = await freePort();
const origin = `http://127.0.0.1:${httpPort}`;
let replay;
let browser;
let page;
let seen;

const viewerTurn = () => page.evaluate(() => window.kavexViewer.state.snapshot?.turn ?? -1);
const position = async () => (await fetch(`${origin}/replay`)).json();
async function until(what, check, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

await run(
  'viewer: replay timeline',
  [
    [
      'a record made by a real match',
      async () => {
        const grpcPort = await freePort();
        const play = start('replay-record-play', paths.kavex, [
          'play', '--headless', '--grpc-port', `${grpcPort}`, '--record-path', record,
          '--timer-mode', 'rush', '--listening-duration', '100ms',
        ], teams);
        const team = startTeam('replay-record-team', grpcPort);
        // A few hundred turns are plenty: the line count grows with them.
        const { statSync } = await import('node:fs');
        await until('the record to grow', () => {
          try {
            return statSync(record).size > 1_500_000;
          } catch {
            return false;
          }
        }, 180000);
        await team.stop();
        await play.stop();
      },
    ],
    [
      'the timeline shows under the field, only in a replay',
      async () => {
        const grpcPort = await freePort();
        replay = start('replay-server', paths.kavex, [
          'replay', '--grpc-port', `${grpcPort}`, '--http-port', `${httpPort}`, '--listening-duration', '100ms', record,
        ], teams);
        await until('the page', async () => {
          try {
            return (await fetch(`${origin}/`)).status === 200;
          } catch {
            return false;
          }
        });
        browser = await launch();
        page = await browser.context.newPage();
        seen = watch(page, origin);
        await page.goto(`${origin}/`);
        await page.waitForSelector('.timeline .timeline-bar');
        const last = Number((await page.textContent('.timeline-turn')).split('/')[1]);
        assert(last > 100, `the last turn ${last}`);
        // The field fits between the score panel and the timeline: neither
        // covers it.
        const panel = await page.locator('.score-panel').boundingBox();
        const pitch = await page.locator('.pitch').boundingBox();
        const timeline = await page.locator('.timeline').boundingBox();
        assert(pitch.y >= panel.y + panel.height, `the field's top ${pitch.y} under the score panel's bottom ${panel.y + panel.height}`);
        assert(pitch.y + pitch.height <= timeline.y, `the field's bottom ${pitch.y + pitch.height} above the timeline's top ${timeline.y}`);
        await until('the replay to play', async () => (await viewerTurn()) > 2);
      },
    ],
    [
      'dragging on the bar seeks, space pauses, "." steps one turn',
      async () => {
        const box = await page.locator('.timeline-bar').boundingBox();
        const last = Number((await page.textContent('.timeline-turn')).split('/')[1]);
        await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 10 });
        await page.mouse.up();
        // The seek goes to the turn under the pointer where it was released.
        const seek = await until('the seek request', async () => seen.requests.find((r) => r.url.endsWith('/replay/seek')));
        const target = JSON.parse(seek.body).turn;
        assert(Math.abs(target - 0.6 * last) <= 0.03 * last, `seek to ${target}, not about 60% of ${last}`);
        await until(`the viewer to show turn ${target} or the next ones`, async () => {
          const t = await viewerTurn();
          return t >= target && t <= target + 5;
        }).catch(async (e) => {
          await screenshot(page, 'replay-timeline-failed');
          throw new Error(`${e.message}: the viewer shows ${await viewerTurn()}, the replay is at ${JSON.stringify(await position())}`);
        });

        await page.keyboard.press(' ');
        const held = await until('the replay to pause', async () => {
          const p = await position();
          return p.paused ? p : null;
        });
        await until('the viewer to show the paused turn', async () => (await viewerTurn()) === held.turn);
        await page.waitForSelector('.timeline .play-pause.paused');

        await page.keyboard.press('.');
        await until(`turn ${held.turn + 1}`, async () => (await viewerTurn()) === held.turn + 1);
        await sleep(500);
        equal(await viewerTurn(), held.turn + 1, 'the turn after a step, once settled');
        equal((await position()).turn, held.turn + 1, 'the replay position');
        equal(await page.textContent('.timeline-turn'), `${held.turn + 1} / ${last}`, 'the timeline readout');
        equal((await page.textContent('.link-listening')).trim(), 'replay', 'the link label of a replay');
        await screenshot(page, 'replay-timeline');
        equal(seen.problems, [], 'problems on the page');
      },
    ],
  ],
  async () => {
    await browser?.close();
    await replay?.stop();
    if (!process.env.KAVEX_KEEP_RECORD) rmSync(dir, { recursive: true, force: true });
  },
);
