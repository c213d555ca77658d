// A live match in Chromium: the real program (viewer on, no development
// mode, 50 ms turns) and 22 example bots. The knockout rule (one goal ahead
// after 40 s) ends the match soon after a goal, so the test sees a goal
// celebration and the final scoreboard within a couple of minutes.

import { assert, equal, run, screenshot, sleep, teams } from './harness.mjs';
import { liveSession } from './live.mjs';

const session = await liveSession('match');
const { origin } = session;
let page;
let seen;

// Marker places by "side-number", read from the page.
const places = () =>
  page.$$eval('.player', (els) =>
    Object.fromEntries(els.map((e) => [`${e.dataset.side}-${e.dataset.number}`, [e.style.left, e.style.top, e.style.opacity]])),
  );

await run(
  'viewer: a live match',
  [
    [
      'the program serves the viewer and 22 bots join',
      async () => {
        page = await session.open(['--knockout-time-limit', '40s', '--knockout-score-diff', '1']);
        seen = session.seen;
        await page.goto(`${origin}/`);
        await page.waitForSelector('.field');
        equal(await page.$$eval('.player', (e) => e.length), 22, 'markers before the bots join');
        // What happens on the page while the test looks elsewhere: kicks (the
        // ball leaves its holder: it flies free, or another player has it by
        // the next frame, as when a pass is caught or stolen in the turn it
        // was kicked) and the first goal celebration.
        await page.evaluate(() => {
          const seen = (window.__kavexSeen = { kicks: 0, celebration: null });
          const holderOf = () => {
            const h = document.querySelector('.player.ball-holder');
            return h ? `${h.dataset.side}-${h.dataset.number}` : null;
          };
          let held = null;
          new MutationObserver(() => {
            const h = holderOf();
            if (held !== null && h !== held) seen.kicks++;
            held = h;
            const c = document.querySelector('.celebration');
            if (c && !seen.celebration) {
              seen.celebration = {
                letters: [...c.querySelectorAll('.letter')].map((l) => l.textContent),
                scored: document.querySelectorAll('.score.scored').length,
              };
            }
          }).observe(document.getElementById('app'), { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
        });
        // A person's first click lets the browser play sounds: the viewer loads them then.
        await page.mouse.click(5, 400);
        await page.waitForFunction(() => performance.getEntriesByType('resource').filter((r) => r.name.includes('/sounds/')).length === 8);
        session.startTeam();
        await page.waitForFunction(() => [...document.querySelectorAll('.player')].every((e) => e.style.opacity === '1'), null, {
          timeout: 60000,
        });
      },
    ],
    [
      'team names and colours come from the environment',
      async () => {
        equal(await page.textContent('.team-home .team-name'), teams.HOME_TEAM_NAME, 'home name');
        equal(await page.textContent('.team-away .team-name'), teams.AWAY_TEAM_NAME, 'away name');
        const vars = await page.evaluate(() => {
          const s = getComputedStyle(document.documentElement);
          return ['home-color-primary', 'home-color-secondary', 'away-color-primary', 'away-color-secondary'].map((v) =>
            s.getPropertyValue(`--team-${v}`).trim(),
          );
        });
        equal(vars, ['214,40,40', '255,255,255', '31,122,140', '225,244,243'], 'team style variables');
        const homeShirt = await page.$eval('.player-home', (e) => getComputedStyle(e).backgroundColor);
        equal(homeShirt, 'rgb(214, 40, 40)', 'home markers in the home colour');
        const scoreColor = await page.$eval('.team-away .score', (e) => getComputedStyle(e).backgroundColor);
        equal(scoreColor, 'rgb(31, 122, 140)', 'away score in the away colour');
      },
    ],
    [
      'the 22 markers move and the clocks run',
      async () => {
        const before = await places();
        const clock0 = await page.textContent('.time-remaining');
        await page.waitForFunction((c) => document.querySelector('.time-remaining')?.textContent !== c, clock0, {
          timeout: 20000,
        });
        await sleep(3000);
        const after = await places();
        const moved = Object.keys(after).filter((k) => after[k][0] !== before[k][0] || after[k][1] !== before[k][1]);
        assert(moved.length >= 15, `only ${moved.length} of 22 markers moved: ${moved}`);
        const clock1 = await page.textContent('.time-remaining');
        assert(/^\d\d:\d\d$/.test(clock1) && clock1 < clock0, `match clock ${clock0} -> ${clock1}`);
        assert(/^Shot clock: (\d\d|--:--)$/.test(await page.textContent('.shot-clock')), 'shot clock shown');
        await screenshot(page, 'viewer-mid-match');
      },
    ],
    [
      'a kick shows up: the ball leaves its holder',
      async () => {
        await page.waitForFunction(() => window.__kavexSeen.kicks > 0, null, { timeout: 120000 });
      },
    ],
    [
      'the field keeps 2:1 and fits a laptop and a phone held sideways',
      async () => {
        for (const [name, size] of [
          ['laptop', { width: 1366, height: 768 }],
          ['phone-landscape', { width: 844, height: 390 }],
        ]) {
          await page.setViewportSize(size);
          await sleep(300);
          const box = await page.locator('.field').boundingBox();
          assert(Math.abs(box.width / box.height - 2) < 0.02, `${name}: field ${box.width}x${box.height}`);
          assert(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height,
            `${name}: field ${JSON.stringify(box)} outside ${JSON.stringify(size)}`);
          const panel = await page.locator('.score-panel').boundingBox();
          assert(panel.y + panel.height <= box.y, `${name}: the panel overlaps the field`);
          await screenshot(page, `viewer-${name}`);
        }
        await page.setViewportSize({ width: 1440, height: 810 });
      },
    ],
    [
      'a goal is celebrated, letter by letter',
      async () => {
        await page.waitForFunction(() => window.__kavexSeen.celebration !== null, null, { timeout: 240000 });
        const seen = await page.evaluate(() => window.__kavexSeen.celebration);
        equal(seen.letters.join(''), 'GOOAAL!', 'legend');
        equal(seen.letters.length, 7, 'one element per letter');
        equal(seen.scored, 1, 'the scoring side is marked in the panel');
        if (await page.isVisible('.celebration')) {
          await sleep(600);
          await screenshot(page, 'viewer-goal');
        }
      },
    ],
    [
      'the final scoreboard shows the winner',
      async () => {
        await page.waitForSelector('.modal.final', { timeout: 300000 });
        const title = await page.textContent('.final-title');
        assert(title === 'Knockout' || title === 'Final Scoreboard', `final title ${title}`);
        const scores = await page.$$eval('.final-score', (e) => e.map((s) => Number(s.textContent)));
        const winners = await page.$$eval('.final-team.winner', (e) => e.map((w) => w.className));
        if (scores[0] === scores[1]) equal(winners.length, 0, 'no winner on a draw');
        else {
          equal(winners.length, 1, 'one winner');
          assert(winners[0].includes(scores[0] > scores[1] ? 'final-home' : 'final-away'), `winner ${winners[0]} for ${scores}`);
        }
        await sleep(400);
        await screenshot(page, 'viewer-final');
        // The players leaving afterwards change nothing.
        await session.team.stop();
        await sleep(1500);
        assert(await page.isVisible('.modal.final'), 'the final scoreboard stays after the players left');
      },
    ],
    [
      'no console error, no failed request, nothing loaded from outside',
      async () => {
        equal(seen.problems, [], 'problems on the page');
        const urls = seen.requests.map((r) => new URL(r.url).pathname);
        for (const want of ['/js/bundle.js', '/images/ball.png', '/images/profile-team-home.jpg', '/sounds/goal.wav', '/sounds/kick.wav']) {
          assert(urls.includes(want), `${want} was requested (requests: ${urls})`);
        }
        assert(urls.some((u) => u.startsWith('/setup/local/')), 'setup requested');
        assert(urls.some((u) => u.startsWith('/game-state/local/')), 'stream opened');
      },
    ],
  ],
  () => session.close(),
);
