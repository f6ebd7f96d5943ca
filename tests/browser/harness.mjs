// Runs the real staged program and a real chromium for the browser tests.
//   const site = await startZaru({ model: 'never' });   // site.base = 'http://127.0.0.1:<port>'
//   const browser = await launchBrowser();
//   const page = await browser.newPage(); const faults = watch(page);
//   ... await browser.close(); await site.stop();
// The program runs with ZARU_HEADLESS=1, temporary HOME and XDG folders and
// APP_WEB_API_HOST on a free loopback port. `model` is a path or the name of
// a generated test model ('never', 'end', 'hunyuan', ...: build/models/tiny-<name>.gguf),
// stored before start through the store seeding step of the web server tests.
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const ROOT = new URL('../..', import.meta.url).pathname;

// The build folder: ZARU_BUILD_DIR, else the newest build-*/ with a staged program.
export function buildDir() {
  if (process.env.ZARU_BUILD_DIR) return process.env.ZARU_BUILD_DIR;
  const found = readdirSync(ROOT)
    .filter((d) => d.startsWith('build') && existsSync(join(ROOT, d, 'stage/bin/zaru')))
    .map((d) => join(ROOT, d))
    .sort((a, b) => statSync(join(b, 'stage/bin/zaru')).mtimeMs - statSync(join(a, 'stage/bin/zaru')).mtimeMs);
  if (!found.length) throw new Error('no staged program: build the zaru target or set ZARU_BUILD_DIR');
  return found[0];
}

// A loopback port below the kernel's ephemeral range (32768 and up), so no
// outgoing connection of another test takes it before the program binds it.
export async function freePort() {
  for (let i = 0; i < 500; i++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const free = await new Promise((resolve) => {
      const srv = createServer();
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (free) return port;
  }
  throw new Error('no free loopback port between 20000 and 32000');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function modelPath(build, model) {
  if (!model) return '';
  if (model.includes('/')) return model;
  return join(build, 'models', `tiny-${model}.gguf`);
}

// Stores the model paths through the seeding step of the web server tests.
function seedStore(build, env, gguf, mmproj) {
  const seeder = join(build, 'tests/web/server/test_web_server');
  if (!existsSync(seeder)) throw new Error(`${seeder} missing: build the web server tests to store a model path`);
  const r = spawnSync(seeder, ['--gtest_filter=StoreSeed.*'], {
    env: { ...env, ZARU_SEED_GGUF: gguf, ZARU_SEED_MMPROJ: mmproj || '' },
    encoding: 'utf8',
    timeout: 60000,
  });
  if (r.status !== 0 || !/\[  PASSED  \] 1 test/.test(r.stdout)) {
    throw new Error(`storing the model path failed:\n${r.stdout}\n${r.stderr}`);
  }
}

// With ZARU_BROWSER_LOGS set to a folder, a stopped program's output and
// log file are kept there (named by its port) to look into a failed run.
function keepLogs(site, out, err) {
  const dir = process.env.ZARU_BROWSER_LOGS;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, `${site.port}.out`), out + '\n--- stderr ---\n' + err);
  const log = join(site.appDir, 'zaru.log.log');
  if (existsSync(log)) copyFileSync(log, join(dir, `${site.port}.log`));
}

export async function startZaru({ model = '', mmproj = '', env: extra = {}, timeoutMs = 120000 } = {}) {
  const build = buildDir();
  const bin = join(build, 'stage/bin/zaru');
  const tmp = mkdtempSync(join(tmpdir(), 'zaru-browser-'));
  const env = {
    PATH: process.env.PATH,
    LANG: process.env.LANG || 'C.UTF-8',
    // spinning OpenMP workers of two generating programs would starve the
    // browsers on a two-core machine (the robustness kit does the same)
    OMP_WAIT_POLICY: process.env.OMP_WAIT_POLICY || 'PASSIVE',
    HOME: tmp,
    XDG_CONFIG_HOME: join(tmp, 'config'),
    XDG_CACHE_HOME: join(tmp, 'cache'),
    XDG_DATA_HOME: join(tmp, 'data'),
  };
  const gguf = modelPath(build, model);
  if (gguf) {
    if (!existsSync(gguf)) throw new Error(`${gguf} missing: build the zaru_test_models target`);
    seedStore(build, env, gguf, mmproj);
  }
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = spawn(bin, [], {
    env: { ...env, ZARU_HEADLESS: '1', APP_WEB_API_HOST: `127.0.0.1:${port}`, ...extra },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  let exited = null;
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  child.on('exit', (code, signal) => { exited = { code, signal }; });

  const site = {
    base,
    port,
    tmp,
    appDir: join(tmp, 'cache', 'com.tessin.zaru'),
    stdout: () => out,
    stderr: () => err,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        for (let i = 0; i < 200 && !exited; i++) await sleep(100);
        if (!exited) child.kill('SIGKILL');
        for (let i = 0; i < 50 && !exited; i++) await sleep(100);
      }
      keepLogs(site, out, err);
      rmSync(tmp, { recursive: true, force: true });
      return exited;
    },
  };

  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (exited) {
      rmSync(tmp, { recursive: true, force: true });
      throw new Error(`zaru exited (${JSON.stringify(exited)}) before serving:\n${out}\n${err}`);
    }
    try {
      const res = await fetch(base + '/index.html', { signal: AbortSignal.timeout(2000) });
      if (res.status === 200) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) {
      await site.stop();
      throw new Error(`zaru did not serve within ${timeoutMs} ms:\n${out}\n${err}`);
    }
    await sleep(200);
  }
  return site;
}

// Clicks a stop button and waits until the stop request is done, body and
// all: the stream it ends may finish first, and a page left at once would
// cut the reply off.
export async function clickStop(page, selector) {
  await Promise.all([
    page.waitForEvent('requestfinished', { predicate: (r) => r.url().endsWith('/api/ai/stop_gen'), timeout: 60000 }),
    // a stop button below a growing answer moves with every drawing: a click
    // at its position may land elsewhere, so the click goes to the button
    page.locator(selector).dispatchEvent('click'),
  ]);
}

export function launchBrowser() {
  // ZARU_NETLOG=<folder>: chromium writes its network log there (every
  // request and socket event, to see which side a stall is on).
  const dir = process.env.ZARU_NETLOG;
  const args = dir ? [`--log-net-log=${join(dir, `${process.pid}-${Date.now()}.json`)}`] : [];
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

// Collects console errors, uncaught exceptions, failed requests and error
// statuses of `page` into the returned array.
export function watch(page) {
  const faults = [];
  page.on('console', (m) => m.type() === 'error' && faults.push(`console: ${m.text()}`));
  page.on('pageerror', (e) => faults.push(`exception: ${e.message}`));
  page.on('requestfailed', (r) => faults.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => r.status() >= 400 && faults.push(`status ${r.status()}: ${r.url()}`));
  return faults;
}
