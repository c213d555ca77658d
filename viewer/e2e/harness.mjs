// What the viewer's browser tests share: free ports, the real program and the
// example team as child processes, Debian's Chromium driven by
// playwright-core, a watch over everything the page logs and requests, and a
// tiny runner that prints "N passed, N failed".
//
// Environment (set by CTest, see cmake/viewer.cmake): KAVEX_BINARY (the
// program), KAVEX_BIN_DIR (where example_team is), KAVEX_CHROMIUM,
// KAVEX_ARTIFACTS (screenshots and logs).

import { spawn } from 'node:child_process';
import { createWriteStream, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { chromium } from 'playwright-core';

const binDir = process.env.KAVEX_BIN_DIR ?? resolve('bin');
export const paths = {
  kavex: process.env.KAVEX_BINARY ?? join(binDir, 'kavex'),
  team: join(binDir, 'example_team'),
  chromium: process.env.KAVEX_CHROMIUM ?? '/usr/bin/chromium',
  artifacts: resolve(process.env.KAVEX_ARTIFACTS ?? 'viewer-artifacts'),
};
mkdirSync(paths.artifacts, { recursive: true });

export function freePort() {
  return new Promise((ok, fail) => {
    const s = net.createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const children = new Set();
function killAll() {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
}
process.on('exit', killAll);

// A child process whose standard error goes to <artifacts>/<name>.log.
export function start(name, file, args, env = {}) {
  const log = createWriteStream(join(paths.artifacts, `${name}.log`));
  const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  child.stdout.pipe(log, { end: false });
  child.stderr.pipe(log, { end: false });
  const exited = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));
  return {
    child,
    exited,
    // SIGTERM, then SIGKILL if it is still there after graceMs.
    async stop(graceMs = 8000) {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      const r = await exited;
      clearTimeout(timer);
      children.delete(child);
      return r;
    },
  };
}

export const teams = {
  HOME_TEAM_NAME: 'Lions',
  AWAY_TEAM_NAME: 'Sharks',
  HOME_TEAM_PRI_COLOR: '#D62828',
  HOME_TEAM_SEC_COLOR: '#FFFFFF',
  AWAY_TEAM_PRI_COLOR: '#1F7A8C',
  AWAY_TEAM_SEC_COLOR: '#E1F4F3',
};

// The program with the viewer on its HTTP port; resolves once the page answers.
export async function startServer(name, { grpcPort, httpPort, args = [], env = teams }) {
  const server = start(name, paths.kavex, ['play', '--grpc-port', `${grpcPort}`, '--http-port', `${httpPort}`, ...args], env);
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      const r = await fetch(`http://127.0.0.1:${httpPort}/`);
      if (r.status === 200) break;
    } catch {
      // not listening yet
    }
    if (server.child.exitCode !== null) throw new Error(`${name} exited early (see ${name}.log)`);
    if (Date.now() > deadline) throw new Error(`${name} did not serve the page within 30 s`);
    await sleep(100);
  }
  return server;
}

export function startTeam(name, grpcPort) {
  return start(name, paths.team, ['--server', `127.0.0.1:${grpcPort}`, '--side', 'both']);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Debian's Chromium with a fresh profile.
export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), 'kavex-viewer-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: paths.chromium,
    headless: true,
    viewport: { width: 1440, height: 810 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => undefined);
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Everything that went wrong on a page: console errors, uncaught errors,
// failed requests, error answers, and requests to anywhere but origin.
export function watch(page, origin) {
  const problems = [];
  const requests = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console error: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    requests.push({ method: r.method(), url: r.url(), body: r.postData() });
    const u = r.url();
    if (!u.startsWith('data:') && !u.startsWith('blob:') && new URL(u).origin !== origin) {
      problems.push(`request outside the server: ${u}`);
    }
  });
  page.on('requestfailed', (r) => problems.push(`failed request: ${r.method()} ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400) problems.push(`error answer: ${r.status()} ${r.request().method()} ${r.url()}`);
  });
  return { problems, requests };
}

export async function screenshot(page, name) {
  const file = join(paths.artifacts, `${name}.png`);
  mkdirSync(dirname(file), { recursive: true });
  await page.screenshot({ path: file });
  console.log(`  screenshot: ${file}`);
  return file;
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function equal(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

// Runs named steps in order; a failed step fails the rest of its test file
// (later steps depend on earlier ones), which are counted as failed too.
export async function run(title, steps, cleanup) {
  let passed = 0;
  let failed = 0;
  let broken = null;
  console.log(`# ${title}`);
  for (const [name, fn] of steps) {
    if (broken) {
      console.log(`not ok - ${name} (skipped after: ${broken})`);
      failed++;
      continue;
    }
    const t0 = Date.now();
    try {
      await fn();
      console.log(`ok - ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
      passed++;
    } catch (e) {
      console.log(`not ok - ${name}: ${e?.stack ?? e}`);
      failed++;
      broken = name;
    }
  }
  try {
    await cleanup?.();
  } catch (e) {
    console.log(`cleanup failed: ${e}`);
  }
  killAll();
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && passed > 0 ? 0 : 1);
}
