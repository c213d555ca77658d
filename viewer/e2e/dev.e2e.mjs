// Development mode in Chromium: the real program with --dev-mode, 20 ms
// turns and 22 example bots. (In rush mode a development match sends a few
// hundred frames a second with no pacing; a browser on a busy machine falls
// 100 frames behind and the server drops its stream, so the toolbar would
// come and go under the test's clicks.) The toolbar pauses the match at a breakpoint,
// steps one turn, rearranges dragged markers and keeps their positions; the
// help grid and the mouse read-out work; a whole match ends on the final
// scoreboard without any goal celebration.

import { assert, equal, run, screenshot, sleep } from './harness.mjs';
import { liveSession } from './live.mjs';

const session = await liveSession('dev');
const { origin } = session;
let page;
let seen;

const snapshotTurn = () => page.evaluate(() => window.kavexViewer.state.snapshot?.turn ?? 0);
const playerAt = (side, number) =>
  page.evaluate(
    ([side, number]) => {
      const s = window.kavexViewer.state.snapshot;
      const team = side === 'home' ? s?.home_team : s?.away_team;
      const p = team?.players?.find((q) => q.number === number);
      return p ? { x: p.position?.x ?? 0, y: p.position?.y ?? 0 } : null;
    },
    [side, number],
  );
const label = () => page.textContent('.debug-toolbar .pause');

// The page point of a place in game units.
async function pagePoint(x, y) {
  const box = await page.locator('.field').boundingBox();
  return { px: box.x + (x / 20000) * box.width, py: box.y + ((10000 - y) / 10000) * box.height, box };
}

async function drag(side, number, to) {
  const marker = page.locator(`.player[data-side="${side}"][data-number="${number}"]`);
  const b = await marker.boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.px, to.py, { steps: 8 });
  await page.mouse.up();
}

await run(
  'viewer: development mode',
  [
    [
      'the toolbar and the help grid from ?c= and ?r=',
      async () => {
        page = await session.open(['--dev-mode', '--listening-duration', '20ms', '--get-ready-duration', '10ms']);
        seen = session.seen;
        await page.goto(`${origin}/?c=4&r=2`);
        await page.waitForSelector('.debug-toolbar');
        await page.evaluate(() => {
          new MutationObserver(() => {
            if (document.querySelector('.celebration')) window.__kavexCelebrated = true;
          }).observe(document.body, { childList: true, subtree: true });
        });
        equal(await label(), 'Off', 'pause button label');
        for (const b of ['Next Order', 'Next turn', 'Rearrange', 'Keep Positions']) {
          assert(await page.isDisabled(`button:has-text("${b}")`), `${b} disabled while playing`);
        }
        const cells = await page.$$eval('.help-grid .cell', (e) => e.map((c) => c.textContent));
        equal(cells, ['0x1', '1x1', '2x1', '3x1', '0x0', '1x0', '2x0', '3x0'], 'grid cells');
        await page.fill('input[name="c"]', '3');
        await page.fill('input[name="r"]', '3');
        await Promise.all([page.waitForURL(/\?c=3&r=3$/), page.click('.grid-form button')]);
        await page.waitForSelector('.help-grid');
        // Leaving the first page cut its open requests (the stream, sounds being fetched).
        const kept = seen.problems.filter((p) => !/net::ERR_ABORTED/.test(p));
        seen.problems.splice(0, seen.problems.length, ...kept);
        equal(await page.$$eval('.help-grid .cell', (e) => e.length), 9, 'cells after the reload');
      },
    ],
    [
      'the mouse read-out in game units',
      async () => {
        const { px, py } = await pagePoint(5000, 2500);
        await page.mouse.move(px, py);
        const text = await page.textContent('.readout');
        const m = /X:(-?\d+)Y:(-?\d+)/.exec(text.replace(/\s/g, ''));
        assert(m, `read-out ${text}`);
        assert(Math.abs(Number(m[1]) - 5000) <= 30 && Math.abs(Number(m[2]) - 2500) <= 30, `read-out ${text}`);
      },
    ],
    [
      'the match runs, then the pause button holds it at a breakpoint',
      async () => {
        session.startTeam();
        await page.waitForFunction(() => (window.kavexViewer.state.snapshot?.turn ?? 0) > 100, null, { timeout: 60000 });
        await page.click('.debug-toolbar .pause');
        await page.waitForSelector('.stadium-debugging', { timeout: 20000 });
        equal(await label(), 'On', 'pause button label while held');
        for (const b of ['Next Order', 'Next turn', 'Rearrange']) {
          assert(await page.isEnabled(`button:has-text("${b}")`), `${b} enabled at a breakpoint`);
        }
        const turn = await snapshotTurn();
        await sleep(1000);
        equal(await snapshotTurn(), turn, 'the turn while held');
      },
    ],
    [
      'Next turn steps exactly one turn',
      async () => {
        const turn = await snapshotTurn();
        await page.click('button:has-text("Next turn")');
        await page.waitForFunction((t) => window.kavexViewer.state.snapshot?.turn === t + 1, turn, { timeout: 20000 });
        await sleep(1000);
        equal(await snapshotTurn(), turn + 1, 'turn after one step');
        assert(await page.isVisible('.stadium-debugging'), 'still held');
      },
    ],
    [
      'Rearrange and Keep Positions move dragged markers',
      async () => {
        await page.click('button:has-text("Rearrange")');
        await page.waitForSelector('.stadium-rearranging');
        assert(await page.isEnabled('button:has-text("Keep Positions")'), 'Keep Positions enabled');
        await drag('home', 9, await pagePoint(5000, 7000));
        // The left edge outside the goal zone (the referee keeps players out of it).
        const far = await pagePoint(0, 9000);
        await drag('away', 2, { px: far.px - 80, py: far.py }); // past the left edge
        await screenshot(page, 'viewer-rearranging');
        const patches = [];
        const done = page.waitForSelector('.stadium-debugging', { timeout: 20000 });
        page.on('request', (r) => {
          if (r.method() === 'PATCH') patches.push({ path: new URL(r.url()).pathname, body: JSON.parse(r.postData()) });
        });
        await page.click('button:has-text("Keep Positions")');
        await done;
        equal(patches.length, 22, 'one PATCH per marker');
        const home9 = patches.find((p) => p.path === '/remote/players/home/9');
        const away2 = patches.find((p) => p.path === '/remote/players/away/2');
        assert(home9 && Math.abs(home9.body.X - 5000) <= 40 && Math.abs(home9.body.Y - 7000) <= 40, `home 9 sent ${JSON.stringify(home9)}`);
        assert(away2 && away2.body.X === 0 && Math.abs(away2.body.Y - 9000) <= 40, `away 2 sent ${JSON.stringify(away2)}`);
        assert(Number.isInteger(home9.body.X) && Number.isInteger(home9.body.Y), 'whole game units');
        // The last answer's snapshot is on the field.
        const p = await playerAt('home', 9);
        assert(p && Math.abs(p.x - 5000) <= 40 && Math.abs(p.y - 7000) <= 40, `home 9 drawn at ${JSON.stringify(p)}`);
      },
    ],
    [
      'the next snapshot has the kept positions',
      async () => {
        const turn = await snapshotTurn();
        await page.click('button:has-text("Next turn")');
        await page.waitForFunction((t) => (window.kavexViewer.state.snapshot?.turn ?? 0) > t, turn, { timeout: 20000 });
        const home9 = await playerAt('home', 9);
        const away2 = await playerAt('away', 2);
        // One turn moves a player at most 100 units (a jump 200).
        assert(Math.hypot(home9.x - 5000, home9.y - 7000) <= 250, `home 9 at ${JSON.stringify(home9)}`);
        assert(Math.hypot(away2.x - 0, away2.y - 9000) <= 250, `away 2 at ${JSON.stringify(away2)}`);
      },
    ],
    [
      'the pause button releases the match, which ends on the final scoreboard',
      async () => {
        await page.click('.debug-toolbar .pause');
        await page.waitForSelector('.stadium-playing', { timeout: 20000 });
        // The label follows the answer to the request, which may come after the release frame.
        await page.waitForFunction(() => document.querySelector('.debug-toolbar .pause')?.textContent === 'Off', null, {
          timeout: 20000,
        });
        await page.waitForSelector('.modal.final', { timeout: 300000 });
        equal(await page.textContent('.final-title'), 'Final Scoreboard', 'final title');
        await sleep(400);
        await screenshot(page, 'viewer-final-dev');
        const goals = await page.$$eval('.final-score', (e) => e.map((s) => Number(s.textContent)));
        assert(goals[0] + goals[1] > 0, `a whole match has goals: ${goals}`);
        assert(!(await page.evaluate(() => window.__kavexCelebrated === true)), 'no celebration in development mode');
      },
    ],
    [
      'no console error, no failed request, nothing loaded from outside',
      async () => {
        equal(seen.problems, [], 'problems on the page');
      },
    ],
  ],
  () => session.close(),
);
