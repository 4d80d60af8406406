// Glass to glass on a 1920x1080 Xvfb, with a relay and two real instances;
// the viewer's page runs in a Chromium of its own, so that its renderer's
// CPU can be told apart. The host takes a frame only when its screen
// changes, so these situations are measured in turn:
//
// - A still screen for 30 s after the first frame: the frames the page
//   shows then, the host instance's CPU, and the frame bytes the relay
//   forwarded (its metrics endpoint).
// - Isolated changes: the whole screen changes colour at random moments at
//   least 400 ms apart (the X probe fills it; the change is timed from just
//   before the probe asks the X server for it, so the server's drawing is
//   in the figure: the time the probe has its answer can come later than
//   the host's capture when the probe waits for a core); the page notes
//   when the stage has drawn a frame of that colour (the page numbers each
//   frame it draws in the stage's data-seq) and the next animation frame
//   has come. All times are read on the wall clock. The time
//   until the frame's answer reached the page (the pipeline: capture,
//   encoding, the two relay hops) and from there until shown (the page)
//   are given apart.
// - Continuous change: a block of the screen repainted 20 times a second,
//   each time in a new colour (the host sends no picture that equals the
//   last one, so two colours by turns at twice its rate could look still);
//   the frames per second the page shows (the host sends at most 10) and
//   the host instance's CPU.
// - Typing: an xterm on the host's screen, in a big white font on a dark
//   ground, running `cat` with its cursor hidden; the viewer's page types
//   "m" and BackSpace by turns (Playwright's keyboard, so the page sends
//   them as it sends a user's keys), and each time the page notes when the
//   first character cell of the stage has turned bright (or dark again):
//   from the keydown the page saw until it shows that.
// - The program's own window: a third instance, opened as a user runs it,
//   with its WebKitGTK window on an Xvfb of its own (so that the host's
//   capture never sees it); its page is typed into with xdotool as a user
//   would, and once the host allows: isolated colour changes of the host's
//   screen, each until the window's pixels on its X server have it, then
//   the block repainted 20 times a second again: the CPU of the instance's
//   whole process tree (the instance and WebKit's processes) and how often
//   the window's picture changed.
//
// The page's own cost is the CPU of the viewer browser's renderer
// processes during isolated and continuous change; the figure of the
// viewer browser's whole process tree (its compositing GPU process
// included) is given beside it.
//
// Settings:
//   MORVEK_BENCH_WINDOW_EXE=PATH       the program the window's instance
//       runs (a build of another page, say)
//   MORVEK_BENCH_SCENARIOS=LIST        some of still,isolated,continuous,
//       keys,window (all by default), comma-separated
//   MORVEK_BENCH_PLAIN=1               the session in clear, for the cost of
//       sealing it: the viewer reaches the relay through a proxy of the
//       bench that drops its offer of encryption, so the host sends plain
//       frames (after its wait for an offer)
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import * as h from '../../tests/e2e/harness.mjs';

const CHANGES = Number(process.env.MORVEK_BENCH_CHANGES || 60);
const GAP_MS = 400;         // isolated changes: at least this far apart ...
const GAP_EXTRA_MS = 400;   // ... plus a random part of up to this
const STILL_MS = 30000;
const BLINK_HZ = 20;
const CONTINUOUS_MS = 10000;
const KEYSTROKES = Number(process.env.MORVEK_BENCH_KEYSTROKES || 40);
const KEY_GAP_MS = 250;     // typing: the next key this long after the last was shown ...
const KEY_GAP_EXTRA_MS = 200;  // ... plus a random part of up to this
const WINDOW_MS = 10000;
const WINDOW_CHANGES = Number(process.env.MORVEK_BENCH_WINDOW_CHANGES || 20);
const PALETTE = ['d62828', '2a9d8f', 'f4a261', '264653', 'e9c46a', '6a4c93', '1982c4', '8ac926'];
const SCREEN = { w: 1920, h: 1080 };
// The blinking block of the probe (x_probe.cpp), in screen pixels.
const BLOCK = { x: SCREEN.w - 320, y: SCREEN.h - 240, w: 200, h: 120 };

const SCENARIOS = new Set((process.env.MORVEK_BENCH_SCENARIOS || 'still,isolated,continuous,keys,window')
  .split(',').map((s) => s.trim()).filter(Boolean));
const WINDOW_EXE = process.env.MORVEK_BENCH_WINDOW_EXE || h.EXE;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const f = (v) => v.toFixed(1);
const f2 = (v) => v.toFixed(2);
const load = () => `load average ${loadavg().map((v) => v.toFixed(2)).join(' ')}`;

// --- processes under /proc ---------------------------------------------------

// Seconds of CPU a process has used so far (user and system, all its
// threads), or null when it has ended.
function cpuSeconds(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / clockTicks;
  } catch {
    return null;
  }
}

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

function commandLine(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
  } catch {
    return [];
  }
}

// The process's name as the kernel keeps it (15 characters at most).
function nameOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// Every process below `root`.
function descendants(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const parent = parentOf(name);
    if (parent === null) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(name));
  }
  const found = [];
  const walk = (pid) => {
    for (const c of children.get(pid) || []) {
      found.push(c);
      walk(c);
    }
  };
  walk(root);
  return found;
}

// Chromium rewrites the command line of the processes its zygote forks
// into one string: the flag is looked for anywhere in it.
const isRenderer = (pid) => commandLine(pid).some((a) => a.includes('--type=renderer'));

// CPU over a stretch of time of a set of processes that may come and go
// (renderers): start() notes each one's time so far, stop() adds up what
// each has used since (a process first seen at the end counts from zero).
function cpuMeter(list) {
  let before = new Map();
  let t0 = 0;
  const used = () => {
    const each = new Map();
    for (const pid of new Set([...before.keys(), ...list()])) {
      const now = cpuSeconds(pid);
      if (now !== null) each.set(pid, now - (before.get(pid) ?? 0));
    }
    return each;
  };
  return {
    start() {
      before = new Map(list().map((pid) => [pid, cpuSeconds(pid)]));
      t0 = performance.now();
    },
    // Percent of a core.
    stop() {
      const seconds = (performance.now() - t0) / 1000;
      let sum = 0;
      for (const s of used().values()) sum += s;
      return (100 * sum) / seconds;
    },
    // Percent of a core by process name, largest first.
    stopByName() {
      const seconds = (performance.now() - t0) / 1000;
      const byName = new Map();
      let sum = 0;
      for (const [pid, s] of used()) {
        sum += s;
        byName.set(nameOf(pid), (byName.get(nameOf(pid)) || 0) + s);
      }
      return {
        total: (100 * sum) / seconds,
        parts: [...byName].map(([n, s]) => [n, (100 * s) / seconds]).sort((a, b) => b[1] - a[1]),
      };
    },
  };
}

// --- the viewer's page --------------------------------------------------------

// Notes every frame the stage shows: when it arrived, loaded and was shown,
// and on demand its colour at one point (`sampling`: away from the pointer
// and from the blinking block) or the mean brightness of a part of it
// (`region`, fractions of the frame). Also the time of the last keydown the
// page saw.
function watchFrames(page) {
  return page.evaluate(() => {
    window.shownFrames = [];
    window.sampling = false;
    window.region = null;
    window.keyAt = 0;
    window.addEventListener('keydown', () => { window.keyAt = performance.timeOrigin + performance.now(); }, true);
    const stage = document.getElementById('screen');
    const c = document.createElement('canvas');
    c.width = 1;
    c.height = 1;
    const g = c.getContext('2d', { willReadFrequently: true });
    const rc = document.createElement('canvas');
    const rg = rc.getContext('2d', { willReadFrequently: true });
    // The mean brightness (0..255) of the region in the frame on the stage.
    window.inkNow = () => {
      const r = window.region;
      const x = Math.floor(r.x0 * stage.width);
      const y = Math.floor(r.y0 * stage.height);
      const w = Math.max(1, Math.floor((r.x1 - r.x0) * stage.width));
      const hh = Math.max(1, Math.floor((r.y1 - r.y0) * stage.height));
      if (rc.width !== w || rc.height !== hh) {
        rc.width = w;
        rc.height = hh;
      }
      rg.drawImage(stage, x, y, w, hh, 0, 0, w, hh);
      const d = rg.getImageData(0, 0, w, hh).data;
      let sum = 0;
      for (let i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];
      return sum / (3 * w * hh);
    };
    performance.setResourceTimingBufferSize(100000);
    // The page numbers each frame it has drawn in the stage's data-seq.
    new MutationObserver(async () => {
      const seq = stage.dataset.seq;
      if (!seq || !stage.width) return;
      // When the frame's answer had fully arrived.
      const fetched = performance.getEntriesByType('resource').filter((e) => e.name.includes('/frame')).pop();
      performance.clearResourceTimings();
      const drawn = performance.timeOrigin + performance.now();
      let rgb = null;
      let ink = null;
      if (window.sampling) {
        g.drawImage(stage, Math.floor(stage.width * 0.1), Math.floor(stage.height * 0.1), 1, 1, 0, 0, 1, 1);
        rgb = Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3));
      }
      if (window.region) ink = window.inkNow();
      // The next animation frame paints what was drawn.
      await new Promise((r) => requestAnimationFrame(r));
      const t = performance.timeOrigin + performance.now();
      window.shownFrames.push({ t, arrived: fetched ? performance.timeOrigin + fetched.responseEnd : t, loaded: drawn, rgb, ink, seq });
      if (window.onShown) window.onShown();
    }).observe(stage, { attributes: true, attributeFilter: ['data-seq'] });
  });
}

// The first frame from `from` on that is `kind`: 'colour' near the colour
// `arg` ([r, g, b]) at the sampled point, 'above' or 'below' the brightness
// `arg` in the region; waited for inside the page, so that no polling
// competes with it; null after `ms`.
function shownFrame(page, from, kind, arg, ms = 3000) {
  return page.evaluate(([n, k, a, limit]) => new Promise((resolve) => {
    const fits = (fr) => {
      if (k === 'colour') return !!fr.rgb && fr.rgb.every((v, i) => Math.abs(v - a[i]) <= 28);
      if (fr.ink === null) return false;
      return k === 'above' ? fr.ink > a : fr.ink < a;
    };
    const look = () => window.shownFrames.slice(n).find(fits);
    const give = (hit) => resolve(hit ? { t: hit.t, arrived: hit.arrived, loaded: hit.loaded, ink: hit.ink, keyAt: window.keyAt } : null);
    const hit = look();
    if (hit) return give(hit);
    const timer = setTimeout(() => { window.onShown = null; give(null); }, limit);
    window.onShown = () => {
      const found = look();
      if (found) { clearTimeout(timer); window.onShown = null; give(found); }
    };
  }), [from, kind, arg, ms]);
}

const rgbOf = (hex) => [0, 2, 4].map((k) => parseInt(hex.slice(k, k + 2), 16));

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  return { median: percentile(s, 50), p95: percentile(s, 95), min: s[0], max: s[s.length - 1], n: s.length };
}

// --- the run ---------------------------------------------------------------------

const PLAIN = process.env.MORVEK_BENCH_PLAIN === '1';

async function main() {
  const x = await h.startXvfb(SCREEN.w, SCREEN.h);
  const probe = await h.startProbe(x.display);
  await probe.show('000000');
  const relay = await h.startRelay(0, { metrics: true });
  const home = h.makeHome('bench');
  const browsers = [];
  const others = [];  // programs started here beside the harness's
  let proxy = null;   // the offer-dropping proxy of a plain session
  const report = [];
  const say = (line) => report.push(line);
  try {
    browsers.push(await h.launchBrowser());
    const hostBrowser = browsers[0];
    // The viewer's browser: the one child of this process that the launch
    // adds.
    const chromiumChildren = () => descendants(process.pid).filter((p) => parentOf(p) === process.pid);
    const earlier = new Set(chromiumChildren());
    browsers.push(await h.launchBrowser());
    const viewerBrowser = browsers[1];
    const viewerBrowserPid = chromiumChildren().find((p) => !earlier.has(p));
    const renderers = () => (viewerBrowserPid ? descendants(viewerBrowserPid).filter(isRenderer) : []);
    const viewerTree = () => (viewerBrowserPid ? [viewerBrowserPid, ...descendants(viewerBrowserPid)] : []);

    const host = h.startInstance(home, 'host', { display: x.display, relayPort: relay.port });
    const hostPage = await h.openPage(hostBrowser, host);
    const creds = await h.registered(hostPage);
    proxy = PLAIN ? await h.offerDroppingProxy(relay.port) : null;
    const viewer = h.startInstance(home, 'viewer', { display: x.display, relayPort: proxy ? proxy.port : relay.port });
    const viewerPage = await h.openPage(viewerBrowser, viewer);
    await h.registered(viewerPage);
    await watchFrames(viewerPage);

    const framesSoFar = () => viewerPage.evaluate(() => window.shownFrames.length);
    const shownSince = (n) => viewerPage.evaluate((k) => window.shownFrames.slice(k).map((fr) => fr.t), n);
    const relayBytes = async () => {
      const m = await h.relayMetrics(relay);
      return { bytes: m.morvek_relay_forwarded_bytes_total, frames: m.morvek_relay_frames_forwarded_total };
    };
    const hostCpu = cpuMeter(() => [host.child.pid]);
    const relayCpu = cpuMeter(() => [relay.child.pid]);
    const pageCpu = cpuMeter(renderers);
    const browserCpu = cpuMeter(viewerTree);

    say(`session ${PLAIN ? 'in clear (the viewer\'s offer of encryption dropped on its way)' : 'sealed end to end'}`);
    await h.askFor(viewerPage, creds);
    await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
    await hostPage.click('#allow');
    if (PLAIN) {
      // The host's user is asked whether to go on without encryption.
      await hostPage.locator('#plainAsk').waitFor({ state: 'visible', timeout: 20000 });
      await hostPage.click('#goPlain');
    }

    // 1. A still screen, from the first frame on.
    const first = await viewerPage.evaluate(() => new Promise((resolve) => {
      if (window.shownFrames.length) return resolve(window.shownFrames[0].t);
      window.onShown = () => { window.onShown = null; resolve(window.shownFrames[0].t); };
    }));
    if (SCENARIOS.has('still')) {
      hostCpu.start();
      relayCpu.start();
      pageCpu.start();
      const stillFrom = await relayBytes();
      await h.sleep(Math.max(0, first + STILL_MS - Date.now()));
      const still = {
        seconds: (Date.now() - first) / 1000,
        shown: (await shownSince(0)).filter((t) => t > first && t <= first + STILL_MS).length,
        hostCpu: hostCpu.stop(),
        relayCpu: relayCpu.stop(),
        pageCpu: pageCpu.stop(),
      };
      const stillTo = await relayBytes();
      still.bytes = stillTo.bytes - stillFrom.bytes;
      still.frames = stillTo.frames - stillFrom.frames;
      say(`still screen, ${f(still.seconds)} s after the first frame:`);
      say(`  frames shown ${still.shown} (target 0); relay forwarded ${still.frames} frames, ${still.bytes} bytes`);
      say(`  host instance CPU ${f2(still.hostCpu)} % of a core (target <= 0.3); ` +
        `relay ${f2(still.relayCpu)} %, viewer page renderer ${f2(still.pageCpu)} %; ${load()}`);
    }

    // 2. Isolated changes of the whole screen's colour.
    if (SCENARIOS.has('isolated')) {
      await viewerPage.evaluate(() => { window.sampling = true; });
      const latencies = [];
      const arrivals = [];  // from the change until the frame's answer reached the page
      const loads = [];     // ... until the stage had drawn it
      const fills = [];     // the probe's fill: asked for until the server's answer
      let missed = 0;
      const isolatedFrom = await framesSoFar();
      hostCpu.start();
      pageCpu.start();
      browserCpu.start();
      let due = Date.now();
      for (let i = 0; i < CHANGES; i++) {
        // At a random moment, no sooner than GAP_MS after the last change.
        await h.sleep(Math.max(0, due - Date.now()));
        const colour = PALETTE[i % PALETTE.length];
        const from = await framesSoFar();
        const { asked: changed, painted } = await probe.fillTimes(colour);
        fills.push(painted - changed);
        due = changed + GAP_MS + Math.random() * GAP_EXTRA_MS;
        const seen = await shownFrame(viewerPage, from, 'colour', rgbOf(colour));
        if (seen) {
          latencies.push(seen.t - changed);
          arrivals.push(seen.arrived - changed);
          loads.push(seen.loaded - changed);
        } else {
          missed++;
        }
      }
      await h.sleep(Math.max(0, due - Date.now()));
      const isolated = {
        hostCpu: hostCpu.stop(),
        pageCpu: pageCpu.stop(),
        browserCpu: browserCpu.stop(),
        frames: (await framesSoFar()) - isolatedFrom,
      };
      await viewerPage.evaluate(() => { window.sampling = false; });
      say(`isolated changes, 1920x1080 host screen: ${CHANGES} at random moments ${GAP_MS}-${GAP_MS + GAP_EXTRA_MS} ms apart, ` +
        `${missed} not shown within 3 s; ${isolated.frames} frames shown in all`);
      if (latencies.length) {
        const all = stats(latencies);
        const a = stats(arrivals);
        const inPage = stats(latencies.map((t, k) => t - arrivals[k]));
        const untilLoad = stats(loads.map((t, k) => t - arrivals[k]));
        say(`  glass to glass: median ${f(all.median)} ms (target <= 40), ` +
          `p95 ${f(all.p95)} ms (target <= 60), min ${f(all.min)} ms, max ${f(all.max)} ms`);
        say(`  pipeline, change until the frame's answer reached the page: median ${f(a.median)} ms, ` +
          `p95 ${f(a.p95)} ms, min ${f(a.min)} ms`);
        say(`  page, arrival until shown: median ${f(inPage.median)} ms, p95 ${f(inPage.p95)} ms ` +
          `(of which until drawn: median ${f(untilLoad.median)} ms, p95 ${f(untilLoad.p95)} ms)`);
      }
      const fl = stats(fills);
      say(`  the probe's fill, asked for until the X server's answer (in the figures above): ` +
        `median ${f(fl.median)} ms, max ${f(fl.max)} ms`);
      say(`  viewer page renderer CPU ${f(isolated.pageCpu)} % of a core (target <= 15), ` +
        `viewer browser in all ${f(isolated.browserCpu)} %; host instance ${f(isolated.hostCpu)} %; ${load()}`);
    }

    // 3. Continuous change: a block repainted BLINK_HZ times a second.
    if (SCENARIOS.has('continuous')) {
      await probe.blink(BLINK_HZ);
      await h.sleep(1000);
      await h.screenshot(viewerPage, 'viewer-blinking');
      const continuousFrom = await framesSoFar();
      const bytesFrom = await relayBytes();
      hostCpu.start();
      relayCpu.start();
      pageCpu.start();
      browserCpu.start();
      const t0 = performance.now();
      await h.sleep(CONTINUOUS_MS);
      const continuous = {
        seconds: (performance.now() - t0) / 1000,
        hostCpu: hostCpu.stop(),
        relayCpu: relayCpu.stop(),
        pageCpu: pageCpu.stop(),
        browserCpu: browserCpu.stop(),
      };
      const times = await shownSince(continuousFrom);
      const bytesTo = await relayBytes();
      const repaints = await probe.blink(0);
      continuous.shown = times.length;
      continuous.fps = times.length > 1 ? (times.length - 1) / ((times[times.length - 1] - times[0]) / 1000) : 0;
      continuous.relayFrames = bytesTo.frames - bytesFrom.frames;
      continuous.kbPerFrame = (bytesTo.bytes - bytesFrom.bytes) / 1024 / Math.max(1, continuous.relayFrames);
      say(`continuous change, a 200x120 block repainted ${BLINK_HZ} times a second (${repaints} repaints), ` +
        `measured over ${f(continuous.seconds)} s:`);
      say(`  frames shown by the page ${f2(continuous.fps)} /s (${continuous.shown} frames; target >= 9.8), ` +
        `relay forwarded ${continuous.relayFrames} frames of ${f(continuous.kbPerFrame)} KiB on average`);
      say(`  host instance CPU ${f(continuous.hostCpu)} % of a core (target <= 4); ` +
        `viewer page renderer ${f(continuous.pageCpu)} % (target <= 20), viewer browser in all ${f(continuous.browserCpu)} %; ` +
        `relay ${f(continuous.relayCpu)} %; ${load()}`);
    }

    // 4. Typing into an xterm on the host's screen.
    if (SCENARIOS.has('keys')) {
      await typing({ probe, x, viewerPage, framesSoFar, others, say });
    }

    // 5. The program's own window as the viewer.
    if (SCENARIOS.has('window')) {
      await probe.show('000000');
      // Where things are on the page, from the Chromium viewer's (the window
      // has the same size): a point inside the blinking block on the stage,
      // and, back home, the partner field and the status dot.
      const spot = async (fx, fy) => {
        const p = await h.framePoint(viewerPage, fx, fy);
        return { x: Math.round(p.x), y: Math.round(p.y) };
      };
      const block = await spot((BLOCK.x + BLOCK.w / 2) / SCREEN.w, (BLOCK.y + BLOCK.h / 2) / SCREEN.h);
      const corner = await spot(0.1, 0.1);
      await viewerPage.click('#hangup');
      await viewerPage.locator('#home').waitFor({ state: 'visible', timeout: 20000 });
      const centre = async (sel) => {
        const b = await viewerPage.locator(sel).boundingBox();
        return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };
      };
      const layout = { block, corner, partner: await centre('#partner'), dot: await centre('#dot') };
      await h.until(async () => !(await hostPage.locator('#banner').isVisible()), 'the host free again');
      await windowViewer({ probe, relay, home, hostPage, creds, layout, relayBytes, say });
    }

    for (const line of report) console.log(line);
    console.log(`${load()} at the end (${execFileSync('nproc').toString().trim()} cores)`);
  } catch (e) {
    for (const line of report) console.log(line);
    throw e;
  } finally {
    for (const child of others) await h.stop(child, 'SIGKILL');
    if (proxy) proxy.close();
    for (const b of browsers) await b.close();
    await h.stopEverything();
    home.remove();
  }
}

// Starts a program of our own (not the harness's), ended by the run's end
// at the latest.
function startOther(others, cmd, args, env) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, ...env } });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  others.push(child);
  return child;
}

// An xterm at (XTERM.x, XTERM.y) of the host's screen: a 90-point bold
// DejaVu Sans Mono, white on a dark ground, one line of eight cells; `cat`
// in it with the cursor hidden, so that the terminal echoes what is typed
// and a BackSpace erases it. The first cell is where the typed character
// shows; the pointer (which the host draws into its frames, and under which
// X sends the keys, as no window has the focus) rests on the sixth.
const XTERM = { x: 80, y: 80, bg: '1c2430', fg: 'ffffff' };

async function typing({ probe, x, viewerPage, framesSoFar, others, say }) {
  await probe.hide();
  const xterm = startOther(others, 'xterm', [
    '-fa', 'DejaVu Sans Mono:style=Bold', '-fs', '90', '-bg', '#' + XTERM.bg, '-fg', '#' + XTERM.fg,
    '-b', '0', '-geometry', `8x1+${XTERM.x}+${XTERM.y}`, '-T', 'morvek-bench-typing',
    '-e', 'sh', '-c', 'printf "\\033[?25l"; exec cat'], { DISPLAY: x.display });
  try {
    // The terminal's ground on the host's screen, then on the stage.
    await h.until(async () => (await probe.pixel(XTERM.x + 300, XTERM.y + 20)) === XTERM.bg, 'the xterm on the host\'s screen', 20000);
    await h.until(async () => h.near(await h.frameColour(viewerPage, (XTERM.x + 300) / SCREEN.w, (XTERM.y + 20) / SCREEN.h), XTERM.bg),
      'the xterm on the stage', 20000);
    // The size of a cell: the window's width over its eight cells.
    const cellW = Math.round((await xtermWidth(x.display)) / 8);
    const region = { x0: XTERM.x / SCREEN.w, y0: XTERM.y / SCREEN.h, x1: (XTERM.x + cellW) / SCREEN.w, y1: (XTERM.y + 150) / SCREEN.h };
    const rest = await h.framePoint(viewerPage, (XTERM.x + cellW * 5.5) / SCREEN.w, (XTERM.y + 75) / SCREEN.h);
    await viewerPage.mouse.move(rest.x, rest.y);
    await h.until(async () => {
      const p = await probe.pointer();
      return Math.abs(p.x - (XTERM.x + cellW * 5.5)) < 8 && Math.abs(p.y - (XTERM.y + 75)) < 8;
    }, 'the host\'s pointer on the xterm', 10000);
    await viewerPage.evaluate((r) => { window.region = r; }, region);

    // The cell's mean brightness empty (the ground) and with an "m" in it,
    // from one keystroke before the measurement (which also warms the
    // terminal and the path): a cell brighter than halfway between the two
    // holds the character, one darker than a quarter of the way is empty.
    const empty = await viewerPage.evaluate(() => window.inkNow());
    const press = async (key, kind, level) => {
      const from = await framesSoFar();
      const waiting = shownFrame(viewerPage, from, kind, level, 3000);
      await viewerPage.keyboard.press(key);
      return waiting;
    };
    const warm = await press('KeyM', 'above', empty + 15);
    if (!warm || !(await press('Backspace', 'below', empty + 5))) {
      h.screenshotX(x.display, 'typing-host');
      await h.screenshot(viewerPage, 'typing-viewer');
      throw new Error(`typing: the typed character was not seen on the stage (the empty cell's brightness ${f(empty)})`);
    }
    const INK = empty + (warm.ink - empty) / 2;
    const BLANK = empty + (warm.ink - empty) / 4;
    const latencies = [];
    const arrivals = [];
    const each = { m: [], BackSpace: [] };
    const misses = [];  // the key, and the cell's brightness in the last frame shown
    let cellEmpty = true;  // whether the cell is empty now
    for (let i = 0; i < KEYSTROKES; i++) {
      await h.sleep(KEY_GAP_MS + Math.random() * KEY_GAP_EXTRA_MS);
      const typed = cellEmpty;
      const seen = await press(typed ? 'KeyM' : 'Backspace', typed ? 'above' : 'below', typed ? INK : BLANK);
      if (seen) {
        latencies.push(seen.t - seen.keyAt);
        arrivals.push(seen.arrived - seen.keyAt);
        each[typed ? 'm' : 'BackSpace'].push(seen.t - seen.keyAt);
        cellEmpty = !typed;
      } else {
        const last = await viewerPage.evaluate(() => window.shownFrames.at(-1).ink);
        misses.push(`${typed ? 'm' : 'BackSpace'} (${last === null ? '-' : f(last)}, ` +
          `${(await cellHasInk(probe, cellW)) ? 'a character' : 'empty'} on the host's screen)`);
        // Back to an empty cell whatever happened.
        await viewerPage.keyboard.press('Backspace');
        await h.sleep(500);
        cellEmpty = true;
      }
    }
    const missed = misses.length;
    await viewerPage.evaluate(() => { window.region = null; });
    say(`typing into an xterm on the host's screen: ${KEYSTROKES} keys ("m" into the empty cell, BackSpace when it holds one) ` +
      `${KEY_GAP_MS}-${KEY_GAP_MS + KEY_GAP_EXTRA_MS} ms after the last was shown, ${missed} not shown within 3 s` +
      `${missed ? ` (${misses.join('; ')}: the key, the cell's brightness in the last frame shown, and what the X ` +
        'server shows in the cell)' : ''}`);
    if (latencies.length) {
      const all = stats(latencies);
      const a = stats(arrivals);
      say(`  key pressed in the page until the glyph shown: median ${f(all.median)} ms (target <= 50), ` +
        `p95 ${f(all.p95)} ms, min ${f(all.min)} ms, max ${f(all.max)} ms`);
      say(`  of which until the frame's answer reached the page (input to the host, the terminal, capture): ` +
        `median ${f(a.median)} ms, p95 ${f(a.p95)} ms`);
      const m = stats(each.m.length ? each.m : [NaN]);
      const bs = stats(each.BackSpace.length ? each.BackSpace : [NaN]);
      say(`  "m" median ${f(m.median)} ms, BackSpace median ${f(bs.median)} ms; the cell's brightness ` +
        `${f(empty)} empty, ${f(warm.ink)} with "m"; ${load()}`);
    }
  } finally {
    await h.stop(xterm, 'SIGTERM');
  }
}

// Whether the first cell of the xterm on the host's X screen holds a
// character: any light pixel on a grid over it.
async function cellHasInk(probe, cellW) {
  for (let y = XTERM.y + 20; y < XTERM.y + 140; y += 6) {
    for (let x = XTERM.x + 4; x < XTERM.x + cellW - 4; x += 6) {
      const p = await probe.pixel(x, y);
      if (rgbOf(p).every((v) => v > 160)) return true;
    }
  }
  return false;
}

// The xterm window's width in pixels.
async function xtermWidth(display) {
  const info = execFileSync('xwininfo', ['-name', 'morvek-bench-typing'], { env: { ...process.env, DISPLAY: display } }).toString();
  return Number(/Width:\s*(\d+)/.exec(info)[1]);
}

// The third instance with its own WebKitGTK window on an Xvfb of its own,
// connected to the host by typing into the window, then the block blinking
// on the host's screen.
async function windowViewer({ probe, relay, home, hostPage, creds, layout, relayBytes, say }) {
  const wx = await h.startXvfb(1100, 760);
  const wprobe = await h.startProbe(wx.display);
  const inst = h.startInstance(home, 'window', { display: wx.display, relayPort: relay.port, webView: true, exe: WINDOW_EXE });
  const xdo = (...args) => execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: wx.display } });
  try {
    await h.until(() => wprobe.hasWindow('Morvek Remote'), 'the window', 45000);
    // The page's status dot turns green once the instance is registered.
    await h.until(async () => (await wprobe.pixel(layout.dot.x, layout.dot.y)) === '2c6b45', 'the window\'s page online', 45000);
    xdo('mousemove', String(layout.partner.x), String(layout.partner.y), 'click', '1');
    await h.sleep(200);
    xdo('type', '--delay', '20', creds.id);
    xdo('key', 'Tab');
    xdo('type', '--delay', '20', creds.password);
    xdo('key', 'Return');
    try {
      await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
    } catch (e) {
      h.screenshotX(wx.display, 'window-connect');
      throw e;
    }
    await hostPage.click('#allow');
    await probe.fill('2a9d8f');
    try {
      await h.until(async () => h.near(await colourAt(wprobe, layout.corner), '2a9d8f'), 'the host\'s screen in the window', 20000);
    } catch (e) {
      h.screenshotX(wx.display, 'window-stage');
      console.log(`the window shows ${await wprobe.pixel(layout.corner.x, layout.corner.y)} at ${JSON.stringify(layout.corner)}`);
      throw e;
    }

    const tree = () => [inst.child.pid, ...descendants(inst.child.pid)];
    const treeCpu = cpuMeter(tree);

    // Isolated changes of the host's screen colour, each until the window's
    // picture has it (its X server's pixels looked at every 2 ms).
    // A picture that is neither the last colour nor the new one on the way
    // (the stage emptied or half drawn) is counted.
    const latencies = [];
    let missed = 0;
    let between = 0;
    treeCpu.start();
    for (let i = 0; i < WINDOW_CHANGES; i++) {
      await h.sleep(GAP_MS / 2 + Math.random() * GAP_EXTRA_MS / 2);
      // (The screen shows the palette's second colour to begin with.)
      const last = PALETTE[(i + 1) % PALETTE.length];
      const colour = PALETTE[(i + 2) % PALETTE.length];
      const { asked } = await probe.fillTimes(colour);
      let seen = null;
      let other = false;
      while (seen === null && Date.now() - asked < 3000) {
        const now = await colourAt(wprobe, layout.corner);
        if (h.near(now, colour)) seen = performance.timeOrigin + performance.now();
        else {
          if (!h.near(now, last)) other = true;
          await h.sleep(2);
        }
      }
      if (other) between++;
      if (seen === null) missed++;
      else latencies.push(seen - asked);
    }
    const isolatedCpu = treeCpu.stop();

    await probe.blink(BLINK_HZ);
    await h.sleep(2000);
    const from = await relayBytes();
    treeCpu.start();
    const t0 = performance.now();
    // The window's picture at the block, looked at every 20 ms: each new
    // colour is a frame the window has shown.
    let changes = 0;
    let last = null;
    while (performance.now() - t0 < WINDOW_MS) {
      const c = await wprobe.pixel(layout.block.x, layout.block.y);
      if (last !== null && c !== last) changes++;
      last = c;
      await h.sleep(20);
    }
    const seconds = (performance.now() - t0) / 1000;
    const cpu = treeCpu.stopByName();
    const to = await relayBytes();
    // What the window looked like, for a person to check.
    h.screenshotX(wx.display, 'window-blinking');
    await probe.blink(0);
    const processes = tree().map((p) => nameOf(p));
    say(`the program's own window (WebKitGTK${WINDOW_EXE !== h.EXE ? `, ${WINDOW_EXE}` : ''}) as the viewer:`);
    if (latencies.length) {
      const l = stats(latencies);
      say(`  isolated changes (${WINDOW_CHANGES}, ${missed} not seen within 3 s, ${between} with another picture on the way): ` +
        `glass to glass (the window's X server) ` +
        `median ${f(l.median)} ms, p95 ${f(l.p95)} ms, min ${f(l.min)} ms; the process tree's CPU meanwhile ${f(isolatedCpu)} %`);
    }
    say(`  the block repainted ${BLINK_HZ} times a second, over ${f(seconds)} s: relay forwarded ` +
      `${f2((to.frames - from.frames) / seconds)} frames/s; the window's picture changed ${f2(changes / seconds)} times/s ` +
      `(looked at every 20 ms)`);
    say(`  viewer instance's process tree CPU ${f(cpu.total)} % of a core (target <= 20): ` +
      `${cpu.parts.filter(([, v]) => v >= 0.05).map(([n, v]) => `${n} ${f(v)}`).join(', ')}; ` +
      `${processes.length} processes; ${load()}`);
  } finally {
    if (inst.child.exitCode === null) {
      inst.child.kill('SIGTERM');
      await Promise.race([inst.child.exited, h.sleep(10000)]);
    }
    await h.stop(wprobe.child, 'SIGKILL');
    await h.stop(wx.child, 'SIGKILL');
  }
}

// The colour of the window's picture at a point of the window.
async function colourAt(wprobe, at) {
  return rgbOf(await wprobe.pixel(at.x, at.y));
}

await main();
