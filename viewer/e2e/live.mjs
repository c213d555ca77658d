// What the live-match browser tests open the same way: two free ports, the
// program with the viewer on them, Debian's Chromium with one watched page,
// and the example team once the test asks for it. close() ends them all,
// whichever of them were started.

import { freePort, launch, startServer, startTeam, watch } from './harness.mjs';

export async function liveSession(name) {
  const grpcPort = await freePort();
  const httpPort = await freePort();
  const session = {
    grpcPort,
    httpPort,
    origin: `http://127.0.0.1:${httpPort}`,
    server: null,
    team: null,
    browser: null,
    page: null,
    // What went wrong on the page (see watch in harness.mjs).
    seen: null,
    // Starts the program with `args`, then the browser; resolves to the page.
    async open(args) {
      session.server = await startServer(`${name}-server`, { grpcPort, httpPort, args });
      session.browser = await launch();
      session.page = await session.browser.context.newPage();
      session.seen = watch(session.page, session.origin);
      return session.page;
    },
    // The example team, both sides, playing against the program.
    startTeam() {
      session.team = startTeam(`${name}-team`, grpcPort);
      return session.team;
    },
    async close() {
      await session.browser?.close();
      await session.team?.stop();
      await session.server?.stop();
    },
  };
  return session;
}
