// The pieces of an end-to-end run: a private Xvfb with the X probe on it, a
// relay on 127.0.0.1, desktop instances started as the real executable with
// a stand-in browser, and their pages in a headless Chromium driven by
// playwright-core. Every process is started here and ended by its own pid.
import assert from 'node:assert/strict';
import { execSync, spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { createServer, connect } from 'node:net';
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const EXE = process.env.MORVEK_EXE;
// The same program built with another build-time relay (127.0.0.2).
export const OTHER_EXE = process.env.MORVEK_OTHER_EXE;
export const RELAY = process.env.MORVEK_E2E_RELAY;
export const PROBE = process.env.MORVEK_X_PROBE;
export const OUT = process.env.MORVEK_TEST_OUTPUT || path.resolve('test-output');
const require = createRequire(import.meta.url);
export const { chromium } = require(process.env.MORVEK_PLAYWRIGHT || 'playwright-core');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it gives a truthy value, at most `ms`.
export async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail('timed out waiting for ' + what);
    await sleep(25);
  }
}

// --- processes ------------------------------------------------------------------

const started = new Set();  // children of one test, ended at the latest by stopAll
const lasting = new Set();  // the display and its probe, ended by stopEverything

function track(child, persistent = false) {
  if (!persistent) started.add(child);
  else lasting.add(child);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    started.delete(child);
    lasting.delete(child);
    resolve({ code, signal });
  }));
  return child;
}

// Ends a child by its pid and waits for it; nothing when it has ended.
export async function stop(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return child?.exited;
  child.kill(signal);
  return child.exited;
}

// Ends whatever is still running, processes of other programs started for
// us (the stand-in browsers) included.
export async function stopAll() {
  for (const pid of strayPids) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
  strayPids.clear();
  await Promise.all([...started].map((c) => stop(c, 'SIGKILL')));
}
const strayPids = new Set();

// Ends the display and its probe too.
export async function stopEverything() {
  await stopAll();
  await Promise.all([...lasting].map((c) => stop(c, 'SIGKILL')));
}

// Reads lines of a child's output; `next(match)` waits for the next line
// that matches (a prefix or a regular expression), lines before it skipped.
function lineReader(stream) {
  const seen = [];
  const waiters = [];
  createInterface({ input: stream }).on('line', (l) => {
    seen.push(l);
    for (const w of [...waiters]) w();
  });
  let from = 0;
  const reader = {
    all: seen,
    next(match, ms = 20000, what = String(match)) {
      const test = typeof match === 'string' ? (l) => l.startsWith(match) : (l) => match.test(l);
      return new Promise((resolve, reject) => {
        const check = () => {
          while (from < seen.length) {
            const l = seen[from++];
            if (test(l)) {
              cleanup();
              resolve(l);
              return;
            }
          }
        };
        const timer = setTimeout(() => { cleanup(); reject(new Error('no line ' + what)); }, ms);
        const cleanup = () => {
          clearTimeout(timer);
          const i = waiters.indexOf(check);
          if (i >= 0) waiters.splice(i, 1);
        };
        waiters.push(check);
        check();
      });
    },
    // Whether any line since the start matches.
    has(match) {
      const test = typeof match === 'string' ? (l) => l.startsWith(match) : (l) => match.test(l);
      return seen.some(test);
    },
  };
  return reader;
}

// A private Xvfb of `width` x `height`, on a display number it picks itself.
export async function startXvfb(width, height) {
  const child = track(spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp',
    '-screen', '0', `${width}x${height}x24`], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }), true);
  const number = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    child.once('exit', () => reject(new Error('Xvfb did not start')));
  });
  return { child, display: ':' + number, width, height };
}

// The X probe on `display` (x_probe.cpp).
export async function startProbe(display) {
  const child = track(spawn(PROBE, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, DISPLAY: display } }), true);
  const lines = lineReader(child.stdout);
  await lines.next('ready', 10000);
  const probe = {
    child,
    lines,
    send(cmd, answer, ms) {
      child.stdin.write(cmd + '\n');
      return answer ? lines.next(answer, ms) : undefined;
    },
    async show(hex) { await probe.send('show ' + hex, 'shown'); },
    // A block of the screen repainted `hz` times a second from now on; 0
    // stops it and gives the number of repaints.
    async blink(hz) {
      const line = await probe.send('blink ' + hz, hz > 0 ? 'blinking ' : 'blinked ');
      return hz > 0 ? undefined : Number(line.split(' ')[1]);
    },
    async fill(hex) { return (await probe.fillTimes(hex)).painted; },
    // When the repaint was asked for and when the server had done it.
    async fillTimes(hex) {
      const [, painted, asked] = (await probe.send('fill ' + hex, 'painted ')).split(' ');
      return { asked: Number(asked), painted: Number(painted) };
    },
    async pointer() {
      const [, x, y] = (await probe.send('pointer', 'pointer ')).split(' ');
      return { x: Number(x), y: Number(y) };
    },
    async under() { return probe.send('under', 'under '); },
    async hasWindow(title) { return (await probe.send('window ' + title, 'window ')) === 'window 1'; },
    async hide() { await probe.send('hide', 'hidden'); },
    async pixel(px, py) { return (await probe.send(`pixel ${px} ${py}`, 'pixel ')).split(' ')[1]; },
    async closeWindow(title) { return (await probe.send('close ' + title, 'closing ')) === 'closing 1'; },
  };
  return probe;
}

// The relay, on 127.0.0.1 and `port` (0: of the system's choosing). With
// `metrics` it also serves its figures on a free loopback port
// (`metricsPort`).
export async function startRelay(port = 0, { metrics = false } = {}) {
  const args = metrics ? [String(port), '--metrics'] : [String(port)];
  const child = track(spawn(RELAY, args, { stdio: ['pipe', 'pipe', 'inherit'] }));
  const lines = lineReader(child.stdout);
  const line = await lines.next(/^(port|error) /, 10000);
  assert.match(line, /^port \d+$/, 'the relay listens');
  const relay = { child, port: Number(line.split(' ')[1]) };
  if (metrics) {
    const m = await lines.next(/^(metrics|error) /, 10000);
    assert.match(m, /^metrics \d+$/, 'the relay serves its figures');
    relay.metricsPort = Number(m.split(' ')[1]);
  }
  return relay;
}

// The relay's figures (GET /metrics) as { name: value }, series with labels
// under their full name.
export async function relayMetrics(relay) {
  const res = await fetch(`http://127.0.0.1:${relay.metricsPort}/metrics`);
  const figures = {};
  for (const l of (await res.text()).split('\n')) {
    if (!l || l.startsWith('#')) continue;
    const at = l.lastIndexOf(' ');
    figures[l.slice(0, at)] = Number(l.slice(at + 1));
  }
  return figures;
}

// --- the world of one run ---------------------------------------------------------

// A folder for the instances' settings (one application folder: the
// first instance started is the primary, any other a second window, as
// on one computer) and a stand-in browser first on their PATH.
export function makeHome(label = 'e2e') {
  const root = mkdtempSync(path.join(tmpdir(), `morvek-${label}-`));
  const bin = path.join(root, 'bin');
  mkdirSync(bin);
  mkdirSync(path.join(root, 'home'));
  // The stand-in for Chromium: writes its process id and arguments to the
  // file its instance names, then waits until it is ended, its arguments
  // still on its command line as a browser's are. Ending it is closing the
  // window.
  const fake = path.join(bin, 'chromium');
  writeFileSync(fake, [
    '#!/bin/sh',
    'log="$MORVEK_E2E_BROWSER_LOG"',
    '{ echo "pid $$"; for a in "$@"; do echo "arg $a"; done; } > "$log.part"',
    '/bin/mv -f "$log.part" "$log"',
    'exec /usr/bin/python3 -c "import time; time.sleep(100000)" "$@"',
    '',
  ].join('\n'));
  chmodSync(fake, 0o755);
  return {
    root,
    bin,
    appData: path.join(root, 'appdata'),
    appDir: path.join(root, 'appdata', 'MorvekRemote'),
    remove() { rmSync(root, { recursive: true, force: true }); },
  };
}

// Starts a desktop instance: the real executable on `display`, dialling the
// relay at `relayPort`. With `webView` false (the default) the program's
// own web-view window cannot start (GTK is pointed at a Wayland display
// that does not exist), so the instance opens its page in the stand-in
// browser; the test then shows that page in its own Chromium.
export function startInstance(home, name, { display, relayPort, webView = false, env = {}, exe = EXE }) {
  const browserLog = path.join(home.root, name + '.browser');
  rmSync(browserLog, { force: true });
  const e = {
    ...process.env,
    DISPLAY: display,
    HOME: path.join(home.root, 'home'),
    XDG_CONFIG_HOME: path.join(home.root, 'home', '.config'),
    APPDATA: home.appData,
    MORVEK_RELAY: `127.0.0.1:${relayPort}`,
    MORVEK_E2E_BROWSER_LOG: browserLog,
    ...env,
  };
  if (webView) {
    e.GDK_BACKEND = 'x11';
  } else {
    e.PATH = home.bin;
    e.GDK_BACKEND = 'wayland';
    e.WAYLAND_DISPLAY = 'morvek-e2e-none';
    e.XDG_RUNTIME_DIR = home.root;
  }
  const child = track(spawn(exe, [], { stdio: ['ignore', 'ignore', 'pipe'], env: e }));
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const inst = {
    name,
    child,
    home,
    get stderr() { return stderr; },
    // The stand-in browser's pid, its arguments, the URL it was given (the
    // launcher's file:// URL), the launcher's path and the profile folder,
    // once the instance has started it. With `notPid`, the browser started
    // after that one.
    async browser(ms = 20000, notPid = 0) {
      const text = await until(() => {
        const t = existsSync(browserLog) && readFileSync(browserLog, 'utf8');
        return t && !t.startsWith(`pid ${notPid}\n`) && t;
      }, `${name}'s browser`, ms);
      const lines = text.split('\n');
      const pid = Number(lines.find((l) => l.startsWith('pid ')).slice(4));
      const args = lines.filter((l) => l.startsWith('arg ')).map((l) => l.slice(4));
      strayPids.add(pid);
      const url = args.find((a) => a.startsWith('--app=')).slice(6);
      return {
        pid,
        args,
        url,
        launcher: url.startsWith('file:') ? fileURLToPath(url) : '',
        profile: args.find((a) => a.startsWith('--user-data-dir=')).slice(16),
      };
    },
    // Closes the window: ends the stand-in browser, as its user would. A
    // browser that ends within 2 s of its start counts as one that failed to
    // open; `settled` first waits until it has lived longer than that.
    async closeBrowser(signal = 'SIGTERM', settled = true) {
      const b = await inst.browser();
      if (settled) {
        const born = statSync(browserLog).mtimeMs;
        await until(() => Date.now() - born > 2500, `${name}'s browser older than 2 s`, 5000);
      }
      process.kill(b.pid, signal);
      strayPids.delete(b.pid);
    },
  };
  return inst;
}

// The "ui-" folders in the application folder.
export function profileFolders(home) {
  if (!existsSync(home.appDir)) return [];
  return readdirSync(home.appDir).filter((n) => n.startsWith('ui-'));
}

export function readConfig(home) {
  return JSON.parse(readFileSync(path.join(home.appDir, 'config.json'), 'utf8'));
}

// --- pages ------------------------------------------------------------------------

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// The instance's page as its browser would open it, in a context of its
// own (its own cookie): the launcher it was given, which sends the browser
// on to the page.
export async function openPage(browser, inst) {
  return openLauncher(browser, (await inst.browser()).url);
}

// Opens a launcher's file:// URL in a new context and waits until it has led
// to the page.
export async function openLauncher(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 760 } });
  const page = await context.newPage();
  await page.goto(url);
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/$/, { timeout: 20000 });
  return page;
}

export const text = (page, sel) => page.locator(sel).textContent();
export const shown = (page, sel) => page.locator(sel).isVisible();
export const digits = (s) => (s || '').replace(/\D/g, '');

// Waits until the page's selector shows exactly `want`.
export async function untilText(page, sel, want, ms = 20000) {
  let last;
  try {
    await until(async () => (last = await text(page, sel)) === want, `${sel} = ${JSON.stringify(want)}`, ms);
  } catch (e) {
    e.message += ` (it shows ${JSON.stringify(last)})`;
    throw e;
  }
}

// The page's ID and password once the instance is registered with the relay.
export async function registered(page) {
  await untilText(page, '#status', 'Online. Menunggu di-remote.');
  const id = digits(await text(page, '#myId'));
  const password = await page.inputValue('#pw');
  assert.equal(id.length, 9);
  assert.ok(password.length >= 4);
  return { id, password };
}

// Types the partner's ID and password on the viewer's page and connects.
export async function askFor(viewerPage, partner) {
  await viewerPage.fill('#partner', partner.id);
  await viewerPage.fill('#partnerPw', partner.password);
  await viewerPage.click('#go');
}

// The colour of the viewer's frame at a point given in fractions of the
// image, as [r, g, b], or null before the first frame.
export function frameColour(page, fx, fy) {
  return page.evaluate(([x, y]) => {
    const stage = document.getElementById('screen');
    if (stage.dataset.ready !== '1' || !stage.width || !stage.height) return null;
    const g = stage.getContext('2d');
    return Array.from(g.getImageData(Math.floor(x * stage.width), Math.floor(y * stage.height), 1, 1).data.slice(0, 3));
  }, [fx, fy]);
}

export function near(rgb, hex, tolerance = 28) {
  if (!rgb) return false;
  const want = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);
}

// Where on the page a point of the shown frame is (fractions of the image),
// as the page letterboxes it.
// A point of the frame on the stage, in page coordinates. Waits while the
// stage has no picture to measure.
export async function framePoint(page, fx, fy) {
  for (let i = 0; i < 200; i++) {
    const p = await framePointNow(page, fx, fy);
    if (Number.isFinite(p.x) && Number.isFinite(p.y)) return p;
    await sleep(50);
  }
  throw new Error('the stage shows no picture to point at');
}

function framePointNow(page, fx, fy) {
  return page.evaluate(([x, y]) => {
    const stage = document.getElementById('screen');
    const box = stage.getBoundingClientRect();
    const scale = Math.min(box.width / stage.width, box.height / stage.height);
    const w = stage.width * scale;
    const h = stage.height * scale;
    return { x: box.left + (box.width - w) / 2 + x * w, y: box.top + (box.height - h) / 2 + y * h };
  }, [fx, fy]);
}

export async function screenshot(page, name) {
  mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, name + '.png') });
}

// A picture of the whole X screen, through xwd.
export function screenshotX(display, name) {
  mkdirSync(OUT, { recursive: true });
  const file = path.join(OUT, name + '.png');
  execSync(`xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '${file}'`, { env: { ...process.env, DISPLAY: display } });
}

// Both pages say the session is encrypted end to end and show the same
// code of two groups of three digits; the code.
export async function sealedAlike(viewerPage, hostPage, ms = 20000) {
  const codeOf = async (page, sel) => {
    if (!(await page.locator(sel).isVisible())) return '';
    const line = await text(page, sel);
    if (!line.startsWith('Terenkripsi end-to-end')) return '';
    return (await text(page, `${sel} .code`)) || '';
  };
  const viewerCode = await until(() => codeOf(viewerPage, '#viewEnc'), 'the viewer\'s code', ms);
  const hostCode = await until(() => codeOf(hostPage, '#controlEnc'), 'the host\'s code', ms);
  assert.match(viewerCode, /^\d{3} \d{3}$/);
  assert.equal(hostCode, viewerCode);
  return viewerCode;
}

// A proxy on 127.0.0.1 in front of the relay at `port` that passes whole
// messages on and drops the viewer's offer of encryption. Resolves to its
// port and a close function.
export function offerDroppingProxy(port) {
  const server = createServer((client) => {
    const relay = connect(port, '127.0.0.1');
    relay.pipe(client);
    let pending = Buffer.alloc(0);
    client.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 5) {
        const len = pending.readUInt32BE(1);
        if (pending.length < 5 + len) break;
        const msg = pending.subarray(0, 5 + len);
        pending = pending.subarray(5 + len);
        if (msg[0] === 1 && msg.subarray(5).toString().includes('"a":"e2e-offer"')) continue;
        relay.write(Buffer.from(msg));
      }
    });
    const end = () => { client.destroy(); relay.destroy(); };
    client.on('close', end);
    relay.on('close', end);
    client.on('error', end);
    relay.on('error', end);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => server.close(),
  })));
}
