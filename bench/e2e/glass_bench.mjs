// Glass to glass on a 1920x1080 Xvfb, with a relay and two real instances;
// the viewer's page runs in a Chromium of its own, so that its renderer's
// CPU can be told apart. The host takes a frame only when its screen
// changes, so three situations are measured in turn:
//
// - A still screen for 30 s after the first frame: the frames the page
//   shows then, the host instance's CPU, and the frame bytes the relay
//   forwarded (its metrics endpoint).
// - Isolated changes: the whole screen changes colour at random moments at
//   least 400 ms apart (the X probe fills it; the change is timed from just
//   before the probe asks the X server for it, so the server's drawing is
//   in the figure: the time the probe has its answer can come later than
//   the host's capture when the probe waits for a core); the page notes when the stage has loaded a frame
//   of that colour (the page decodes a frame before it gives it to the
//   stage) and the next animation frame has come, i.e. when it shows it.
//   Both times are read on the wall clock. The time until the frame's
//   answer reached the page (the pipeline: capture, encoding, the two relay
//   hops) and from there until shown (the page) are given apart.
// - Continuous change: a block of the screen repainted 20 times a second,
//   each time in a new colour (the host sends no picture that equals the
//   last one, so two colours by turns at twice its rate could look still);
//   the frames per second the page shows (the host sends at most 10) and
//   the host instance's CPU.
//
// The page's own cost is the CPU of the viewer browser's renderer
// processes during the last two.
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { execFileSync } from 'node:child_process';
import * as h from '../../tests/e2e/harness.mjs';

const CHANGES = Number(process.env.MORVEK_BENCH_CHANGES || 60);
const GAP_MS = 400;         // isolated changes: at least this far apart ...
const GAP_EXTRA_MS = 400;   // ... plus a random part of up to this
const STILL_MS = 30000;
const BLINK_HZ = 20;
const CONTINUOUS_MS = 10000;
const PALETTE = ['d62828', '2a9d8f', 'f4a261', '264653', 'e9c46a', '6a4c93', '1982c4', '8ac926'];

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
const f = (v) => v.toFixed(1);
const f2 = (v) => v.toFixed(2);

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
  return {
    start() {
      before = new Map(list().map((pid) => [pid, cpuSeconds(pid)]));
      t0 = performance.now();
    },
    // Percent of a core.
    stop() {
      const seconds = (performance.now() - t0) / 1000;
      let used = 0;
      for (const pid of new Set([...before.keys(), ...list()])) {
        const now = cpuSeconds(pid);
        if (now !== null) used += now - (before.get(pid) ?? 0);
      }
      return (100 * used) / seconds;
    },
  };
}

// --- the run ---------------------------------------------------------------------

async function main() {
  const x = await h.startXvfb(1920, 1080);
  const probe = await h.startProbe(x.display);
  await probe.show('000000');
  const relay = await h.startRelay(0, { metrics: true });
  const home = h.makeHome('bench');
  const browsers = [];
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

    const host = h.startInstance(home, 'host', { display: x.display, relayPort: relay.port });
    const hostPage = await h.openPage(hostBrowser, host);
    const creds = await h.registered(hostPage);
    const viewer = h.startInstance(home, 'viewer', { display: x.display, relayPort: relay.port });
    const viewerPage = await h.openPage(viewerBrowser, viewer);
    await h.registered(viewerPage);

    // Every frame the stage shows: when it arrived, loaded and was shown,
    // and, while `sampling` is on, its colour at one point away from the
    // pointer and from the blinking block.
    await viewerPage.evaluate(() => {
      window.shownFrames = [];
      window.sampling = false;
      const img = document.getElementById('screen');
      const c = document.createElement('canvas');
      c.width = 1;
      c.height = 1;
      const g = c.getContext('2d', { willReadFrequently: true });
      performance.setResourceTimingBufferSize(100000);
      img.addEventListener('load', async () => {
        // When the frame's answer had fully arrived.
        const fetched = performance.getEntriesByType('resource').filter((e) => e.name.includes('/frame')).pop();
        performance.clearResourceTimings();
        const loaded = performance.timeOrigin + performance.now();
        // The page has decoded the frame before giving it to the stage, so
        // the next animation frame paints it. (Asking for img.decode() here
        // would add a compositor frame of this hook's own.)
        await new Promise((r) => requestAnimationFrame(r));
        const t = performance.timeOrigin + performance.now();
        let rgb = null;
        if (window.sampling) {
          g.drawImage(img, Math.floor(img.naturalWidth * 0.1), Math.floor(img.naturalHeight * 0.1), 1, 1, 0, 0, 1, 1);
          rgb = Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3));
        }
        window.shownFrames.push({ t, arrived: fetched ? performance.timeOrigin + fetched.responseEnd : t, loaded, rgb });
        if (window.onShown) window.onShown();
      });
    });
    const framesSoFar = () => viewerPage.evaluate(() => window.shownFrames.length);
    const shownSince = (n) => viewerPage.evaluate((k) => window.shownFrames.slice(k).map((fr) => fr.t), n);
    const relayBytes = async () => {
      const m = await h.relayMetrics(relay);
      return { bytes: m.morvek_relay_forwarded_bytes_total, frames: m.morvek_relay_frames_forwarded_total };
    };
    const hostCpu = cpuMeter(() => [host.child.pid]);
    const relayCpu = cpuMeter(() => [relay.child.pid]);
    const pageCpu = cpuMeter(renderers);

    await h.askFor(viewerPage, creds);
    await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
    await hostPage.click('#allow');

    // 1. A still screen, from the first frame on.
    const first = await viewerPage.evaluate(() => new Promise((resolve) => {
      if (window.shownFrames.length) return resolve(window.shownFrames[0].t);
      window.onShown = () => { window.onShown = null; resolve(window.shownFrames[0].t); };
    }));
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

    // 2. Isolated changes of the whole screen's colour.
    await viewerPage.evaluate(() => { window.sampling = true; });
    const latencies = [];
    const arrivals = [];  // from the change until the frame's answer reached the page
    const loads = [];     // ... until the stage's load event (the page has decoded it by then)
    const fills = [];     // the probe's fill: asked for until the server's answer
    let missed = 0;
    const isolatedFrom = await framesSoFar();
    hostCpu.start();
    pageCpu.start();
    let due = Date.now();
    for (let i = 0; i < CHANGES; i++) {
      // At a random moment, no sooner than GAP_MS after the last change.
      await h.sleep(Math.max(0, due - Date.now()));
      const colour = PALETTE[i % PALETTE.length];
      const from = await framesSoFar();
      const { asked: changed, painted } = await probe.fillTimes(colour);
      fills.push(painted - changed);
      due = changed + GAP_MS + Math.random() * GAP_EXTRA_MS;
      // Waited for inside the page, so that no polling competes with it.
      const seen = await viewerPage.evaluate(([n, want]) => new Promise((resolve) => {
        const look = () => window.shownFrames.slice(n)
          .find((fr) => fr.rgb && fr.rgb.every((v, k) => Math.abs(v - want[k]) <= 28));
        const give = (hit) => resolve(hit ? { t: hit.t, arrived: hit.arrived, loaded: hit.loaded } : null);
        const hit = look();
        if (hit) return give(hit);
        const timer = setTimeout(() => { window.onShown = null; give(null); }, 3000);
        window.onShown = () => {
          const found = look();
          if (found) { clearTimeout(timer); window.onShown = null; give(found); }
        };
      }), [from, [0, 2, 4].map((k) => parseInt(colour.slice(k, k + 2), 16))]);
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
      frames: (await framesSoFar()) - isolatedFrom,
    };
    await viewerPage.evaluate(() => { window.sampling = false; });

    // 3. Continuous change: a block repainted BLINK_HZ times a second.
    await probe.blink(BLINK_HZ);
    await h.sleep(1000);
    const continuousFrom = await framesSoFar();
    const bytesFrom = await relayBytes();
    hostCpu.start();
    relayCpu.start();
    pageCpu.start();
    const t0 = performance.now();
    await h.sleep(CONTINUOUS_MS);
    const continuous = {
      seconds: (performance.now() - t0) / 1000,
      hostCpu: hostCpu.stop(),
      relayCpu: relayCpu.stop(),
      pageCpu: pageCpu.stop(),
    };
    const times = await shownSince(continuousFrom);
    const bytesTo = await relayBytes();
    const repaints = await probe.blink(0);
    continuous.shown = times.length;
    continuous.fps = times.length > 1 ? (times.length - 1) / ((times[times.length - 1] - times[0]) / 1000) : 0;
    continuous.relayFrames = bytesTo.frames - bytesFrom.frames;
    continuous.kbPerFrame = (bytesTo.bytes - bytesFrom.bytes) / 1024 / Math.max(1, continuous.relayFrames);

    // --- figures ---
    const renderersNow = renderers();
    console.log(`viewer page's renderer processes: ${renderersNow.length ? renderersNow.join(', ') : 'none found'}`);
    console.log(`still screen, ${f(still.seconds)} s after the first frame:`);
    console.log(`  frames shown ${still.shown} (target 0); relay forwarded ${still.frames} frames, ${still.bytes} bytes`);
    console.log(`  host instance CPU ${f2(still.hostCpu)} % of a core (target <= 0.3); ` +
      `relay ${f2(still.relayCpu)} %, viewer page renderer ${f2(still.pageCpu)} %`);

    const sorted = [...latencies].sort((a, b) => a - b);
    console.log(`isolated changes, 1920x1080 host screen: ${CHANGES} at random moments ${GAP_MS}-${GAP_MS + GAP_EXTRA_MS} ms apart, ` +
      `${missed} not shown within 3 s; ${isolated.frames} frames shown in all`);
    if (sorted.length) {
      console.log(`  glass to glass: median ${f(percentile(sorted, 50))} ms (target <= 40), ` +
        `p95 ${f(percentile(sorted, 95))} ms (target <= 60), min ${f(sorted[0])} ms, max ${f(sorted[sorted.length - 1])} ms`);
      const a = [...arrivals].sort((p, q) => p - q);
      const inPage = latencies.map((t, k) => t - arrivals[k]).sort((p, q) => p - q);
      const untilLoad = loads.map((t, k) => t - arrivals[k]).sort((p, q) => p - q);
      console.log(`  pipeline, change until the frame's answer reached the page: median ${f(percentile(a, 50))} ms, ` +
        `p95 ${f(percentile(a, 95))} ms, min ${f(a[0])} ms`);
      console.log(`  page, arrival until shown: median ${f(percentile(inPage, 50))} ms, p95 ${f(percentile(inPage, 95))} ms ` +
        `(of which until the stage's load event, the page having decoded it: median ${f(percentile(untilLoad, 50))} ms, ` +
        `p95 ${f(percentile(untilLoad, 95))} ms)`);
    }
    const fl = [...fills].sort((p, q) => p - q);
    console.log(`  the probe's fill, asked for until the X server's answer (in the figures above): ` +
      `median ${f(percentile(fl, 50))} ms, max ${f(fl[fl.length - 1])} ms`);
    console.log(`  viewer page renderer CPU ${f(isolated.pageCpu)} % of a core (target <= 15); host instance ${f(isolated.hostCpu)} %`);

    console.log(`continuous change, a 200x120 block repainted ${BLINK_HZ} times a second (${repaints} repaints), ` +
      `measured over ${f(continuous.seconds)} s:`);
    console.log(`  frames shown by the page ${f2(continuous.fps)} /s (${continuous.shown} frames; target >= 9.8), ` +
      `relay forwarded ${continuous.relayFrames} frames of ${f(continuous.kbPerFrame)} KiB on average`);
    console.log(`  host instance CPU ${f(continuous.hostCpu)} % of a core (target <= 4); ` +
      `viewer page renderer ${f(continuous.pageCpu)} % (target <= 20); relay ${f(continuous.relayCpu)} %`);
    console.log(`load average: ${loadavg().map((v) => v.toFixed(2)).join(' ')} (${execFileSync('nproc').toString().trim()} cores)`);
  } finally {
    for (const b of browsers) await b.close();
    await h.stopEverything();
    home.remove();
  }
}

await main();
