// Glass to glass: the host's 1920x1080 screen changes colour (the X probe
// fills it and notes the time once the X server has drawn it); the viewer's
// page in Chromium notes when a frame of that colour has been decoded and
// the next animation frame has come, i.e. when the page shows it. Both
// times are read on the wall clock. Then the frames per second the page
// shows and the host instance's CPU while it streams a busy picture at 10
// frames/s.
import { readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { execFileSync } from 'node:child_process';
import * as h from '../../tests/e2e/harness.mjs';

const CHANGES = Number(process.env.MORVEK_BENCH_CHANGES || 60);
const STEADY_MS = 10000;
const PALETTE = ['d62828', '2a9d8f', 'f4a261', '264653', 'e9c46a', '6a4c93', '1982c4', '8ac926'];

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const clockTicks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// Seconds of CPU a process has used so far (user and system).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}

async function main() {
  const x = await h.startXvfb(1920, 1080);
  const probe = await h.startProbe(x.display);
  await probe.show('000000');
  const relay = await h.startRelay();
  const home = h.makeHome('bench');
  const browser = await h.launchBrowser();
  try {
    const host = h.startInstance(home, 'host', { display: x.display, relayPort: relay.port });
    const hostPage = await h.openPage(browser, host);
    const creds = await h.registered(hostPage);
    const viewer = h.startInstance(home, 'viewer', { display: x.display, relayPort: relay.port });
    const viewerPage = await h.openPage(browser, viewer);
    await h.registered(viewerPage);

    // Every frame the stage shows: when, and its colour at one point away
    // from the pointer.
    await viewerPage.evaluate(() => {
      window.shownFrames = [];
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
        try { await img.decode(); } catch { return; }
        await new Promise((r) => requestAnimationFrame(r));
        const t = performance.timeOrigin + performance.now();
        g.drawImage(img, Math.floor(img.naturalWidth * 0.1), Math.floor(img.naturalHeight * 0.1), 1, 1, 0, 0, 1, 1);
        window.shownFrames.push({
          t,
          arrived: fetched ? performance.timeOrigin + fetched.responseEnd : t,
          loaded,
          rgb: Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3)),
        });
        if (window.onShown) window.onShown();
      });
    });

    await h.askFor(viewerPage, creds);
    await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
    await hostPage.click('#allow');
    await viewerPage.waitForSelector('#screen[data-ready="1"]', { timeout: 20000 });
    // The session settles before anything is measured.
    await h.sleep(1500);

    const latencies = [];
    const arrivals = [];  // from the change until the frame's answer reached the page
    const loads = [];     // ... until the image's load event
    let missed = 0;
    for (let i = 0; i < CHANGES; i++) {
      const colour = PALETTE[i % PALETTE.length];
      const from = await viewerPage.evaluate(() => window.shownFrames.length);
      const painted = await probe.fill(colour);
      // Waited for inside the page, so that no polling competes with it.
      const seen = await viewerPage.evaluate(([n, want]) => new Promise((resolve) => {
        const look = () => window.shownFrames.slice(n).find((f) => f.rgb.every((v, k) => Math.abs(v - want[k]) <= 28));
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
        latencies.push(seen.t - painted);
        arrivals.push(seen.arrived - painted);
        loads.push(seen.loaded - painted);
      } else {
        missed++;
      }
      // A pause of random length, so that the changes fall at every point
      // of the capture period.
      await h.sleep(60 + Math.random() * 100);
    }

    // Steady streaming of an unchanging, busy screen: frames shown, and CPU.
    await probe.send('pattern', 'painted ');
    await h.sleep(500);
    const hostBefore = cpuSeconds(host.child.pid);
    const viewerBefore = cpuSeconds(viewer.child.pid);
    const relayBefore = cpuSeconds(relay.child.pid);
    const framesBefore = await viewerPage.evaluate(() => window.shownFrames.length);
    const t0 = performance.now();
    await h.sleep(STEADY_MS);
    const seconds = (performance.now() - t0) / 1000;
    const steady = await viewerPage.evaluate((n) => window.shownFrames.slice(n).map((f) => f.t), framesBefore);
    const fps = steady.length > 1 ? (steady.length - 1) / ((steady[steady.length - 1] - steady[0]) / 1000) : 0;
    const hostCpu = (100 * (cpuSeconds(host.child.pid) - hostBefore)) / seconds;
    const viewerCpu = (100 * (cpuSeconds(viewer.child.pid) - viewerBefore)) / seconds;
    const relayCpu = (100 * (cpuSeconds(relay.child.pid) - relayBefore)) / seconds;

    const sorted = [...latencies].sort((a, b) => a - b);
    const f = (v) => v.toFixed(1);
    console.log(`glass-to-glass latency, 1920x1080 host screen, ${latencies.length} changes (${missed} not seen within 3 s):`);
    if (sorted.length) {
      console.log(`  median ${f(percentile(sorted, 50))} ms (target <= 60), p95 ${f(percentile(sorted, 95))} ms (target <= 110), ` +
        `min ${f(sorted[0])} ms, max ${f(sorted[sorted.length - 1])} ms`);
    }
    if (arrivals.length) {
      const a = [...arrivals].sort((x, y) => x - y);
      const l = [...loads].sort((x, y) => x - y);
      console.log(`  until the frame's answer had reached the page: median ${f(percentile(a, 50))} ms, p95 ${f(percentile(a, 95))} ms`);
      console.log(`  until the image's load event: median ${f(percentile(l, 50))} ms, p95 ${f(percentile(l, 95))} ms` +
        ' (then decoded and the next animation frame: shown)');
      // The host starts a capture only on its 100 ms tick, so a change
      // first waits 0-100 ms for the next one; a change caught right at a
      // tick shows what capture, encoding and the two relay hops cost.
      const inPage = latencies.map((t, k) => t - arrivals[k]).sort((x, y) => x - y);
      console.log(`  fastest arrival (a change caught at a capture tick): ${f(a[0])} ms; ` +
        `in the page, from arrival until shown: median ${f(percentile(inPage, 50))} ms, p95 ${f(percentile(inPage, 95))} ms`);
    }
    console.log(`frames shown by the viewer's page: ${fps.toFixed(2)} /s over ${f(seconds)} s (target >= 9.8)`);
    console.log(`host instance CPU while streaming a busy screen: ${f(hostCpu)} % of a core (target <= 4); ` +
      `viewer instance ${f(viewerCpu)} %, relay ${f(relayCpu)} %`);
    console.log(`load average: ${loadavg().map((v) => v.toFixed(2)).join(' ')} (${execFileSync('nproc').toString().trim()} cores)`);
  } finally {
    await browser.close();
    await h.stopEverything();
    home.remove();
  }
}

await main();
