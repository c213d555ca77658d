// The server goes away and comes back: the page shows "Connecting to
// backend" with a growing retry count, and recovers by itself when the
// program runs again on the same ports.

import { assert, equal, freePort, launch, run, screenshot, startServer, teams, watch } from './harness.mjs';

const grpcPort = await freePort();
const httpPort = await freePort();
const origin = `http://127.0.0.1:${httpPort}`;
let server;
let browser;
let page;
let seen;

const retries = async () => {
  const text = (await page.textContent('.alert-text')) ?? '';
  const m = /Retrying (\d+)$/.exec(text);
  return m ? Number(m[1]) : -1;
};

await run(
  'viewer: losing and finding the server',
  [
    [
      'the page follows the running program',
      async () => {
        server = await startServer('reconnect-server-1', { grpcPort, httpPort });
        browser = await launch();
        page = await browser.context.newPage();
        seen = watch(page, origin);
        await page.goto(`${origin}/`);
        await page.waitForSelector('.link-listening', { timeout: 20000 });
        equal(await page.textContent('.team-home .team-name'), teams.HOME_TEAM_NAME, 'home name');
      },
    ],
    [
      'stopping the program shows "Connecting to backend" with a growing count',
      async () => {
        await server.stop();
        await page.waitForSelector('.alert-title:has-text("Connecting to backend")', { timeout: 20000 });
        const text = await page.textContent('.alert-text');
        assert(text.startsWith('Wait the connection be established\n\nRetrying '), `alert text ${JSON.stringify(text)}`);
        const first = await retries();
        await page.waitForFunction(
          (n) => /Retrying (\d+)$/.exec(document.querySelector('.alert-text')?.textContent ?? '')?.[1] > n,
          first,
          { timeout: 30000 },
        );
        assert((await retries()) > first, 'the count grows');
        equal(await page.textContent('.team-home .team-name'), 'Home', 'default names while disconnected');
        await screenshot(page, 'viewer-connecting');
      },
    ],
    [
      'restarting the program recovers',
      async () => {
        server = await startServer('reconnect-server-2', { grpcPort, httpPort });
        await page.waitForSelector('.modal-backdrop', { state: 'detached', timeout: 30000 });
        await page.waitForSelector('.link-listening', { timeout: 20000 });
        equal(await page.textContent('.team-home .team-name'), teams.HOME_TEAM_NAME, 'home name again');
        // Expected while the program was down: refused connections. Nothing else.
        const other = seen.problems.filter((p) => !/ERR_CONNECTION_REFUSED|ERR_INCOMPLETE_CHUNKED_ENCODING|ERR_EMPTY_RESPONSE|game-state/.test(p));
        equal(other, [], 'problems other than the refused stream');
      },
    ],
  ],
  async () => {
    await browser?.close();
    await server?.stop();
  },
);
