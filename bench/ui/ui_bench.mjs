// Drives the UI benchmark: starts ui_bench_server (an instance publishing a
// frame every 100 ms), opens its page in headless Chromium and times each
// frame from publishFrame to the page's stage having drawn it and the next
// animation frame being drawn. Prints the figures.
//   node ui_bench.mjs SERVER NODE_MODULES_PACKAGE_JSON [seconds]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir, loadavg } from 'node:os';
import path from 'node:path';

const [server, modules, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg || 30);
const { chromium } = createRequire(modules)('playwright-core');

const home = mkdtempSync(path.join(tmpdir(), 'morvek-ui-bench-'));
const child = spawn(server, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, APPDATA: home } });
const lines = createInterface({ input: child.stdout });
const published = new Map();  // seq -> unix time in ms
let frameBytes = 0;
let cpu = NaN;
let urlResolve;
const urlReady = new Promise((r) => { urlResolve = r; });
let doneResolve;
const done = new Promise((r) => { doneResolve = r; });
lines.on('line', (l) => {
  const [word, a, b] = l.split(' ');
  if (word === 'url') urlResolve(a);
  else if (word === 'frame-bytes') frameBytes = Number(a);
  else if (word === 'pub') published.set(Number(a), Number(b) / 1000);
  else if (word === 'cpu') { cpu = Number(a); doneResolve(); }
});

const url = await urlReady;
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage({ viewport: { width: 1100, height: 760 } });
// Every frame drawn on the stage (the page numbers it in data-seq): the
// colour code read back from the middle of the picture, and the time the
// next animation frame starts.
await page.addInitScript(() => {
  window.__shown = [];
  const level = (v) => Math.min(3, Math.round(v / 85));
  document.addEventListener('DOMContentLoaded', () => {
    const stage = document.getElementById('screen');
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    new MutationObserver(() => {
      if (!stage.width || !stage.height) return;
      ctx.drawImage(stage, Math.floor(stage.width / 2), Math.floor(stage.height / 2), 1, 1, 0, 0, 1, 1);
      const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
      const code = level(r) | (level(g) << 2) | (level(b) << 4);
      requestAnimationFrame(() => {
        window.__shown.push([code, performance.timeOrigin + performance.now()]);
      });
    }).observe(stage, { attributes: true, attributeFilter: ['data-seq'] });
  });
});
await page.goto(url);
await page.waitForSelector('#screen', { state: 'attached' });
child.stdin.write(`go ${seconds}\n`);
await done;
const shown = await page.evaluate(() => window.__shown);
await browser.close();
child.stdin.write('end\n');
child.stdin.end();
rmSync(home, { recursive: true, force: true });

// Each shown frame is matched with the newest published frame of its colour
// code at or before the moment it was shown.
const pubs = [...published.entries()].sort((x, y) => x[0] - y[0]);
const latencies = [];
let matched = 0;
for (const [code, at] of shown) {
  let best = null;
  for (const [seq, t] of pubs) {
    if (seq % 64 === code && t <= at) best = t;
  }
  if (best !== null) {
    latencies.push(at - best);
    matched++;
  }
}
latencies.sort((x, y) => x - y);
const pick = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
const span = pubs.length ? (pubs[pubs.length - 1][1] - pubs[0][1]) / 1000 : 0;
console.log(`ui bench: ${pubs.length} frames of ${frameBytes} bytes published over ${span.toFixed(1)} s, ` +
  `load average ${loadavg()[0].toFixed(2)}`);
if (!latencies.length) {
  console.log('no frame was shown');
  process.exit(1);
}
console.log(`publishFrame -> drawn on the stage: median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms, ` +
  `max ${latencies[latencies.length - 1].toFixed(1)} ms`);
console.log(`frames shown: ${matched} of ${pubs.length} (${(matched / span).toFixed(2)} per second)`);
console.log(`instance CPU while serving: ${cpu.toFixed(2)} % of one core`);
