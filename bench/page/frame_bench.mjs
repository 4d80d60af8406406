// The page's own cost of showing 1920x1080 frames ten times a second, one
// way of showing them against another, in headless Chromium on its own: no
// instance, no relay, the frames handed out by a small server here.
//
// The frames are made once by Chromium itself: a desktop-like picture (a
// teal screen, a light window with some text, a taskbar) with a block whose
// colour changes from frame to frame, as the glass-to-glass benchmark's
// host screen has. Each way is measured in a browser of its own, for
// SECONDS (10 by default):
//   img     the stage's <img> given each frame's object URL (the page's way)
//   decode  each frame decoded first in an image of its own, then given to
//           the stage
//   bitmap  each frame decoded into an ImageBitmap and drawn into a canvas
//   stream  one <img> on a multipart/x-mixed-replace stream of the frames
//   rects   only the changed rectangle of each frame (the block), drawn
//           into a canvas that keeps the rest of the picture
// For each: frames shown a second, the renderer's CPU, the whole browser's,
// and the renderer's page faults a frame (a full frame decoded into fresh
// memory costs about two thousand).
//
// Then "img" and "rects" in a bare WebKitGTK view of the same size (WEBVIEW,
// on an Xvfb of its own), with WebKit's accelerated compositing (OpenGL:
// Mesa's software renderer on Xvfb) and without it (the web process paints
// what changed with Cairo): frames fetched a second and the CPU of the
// view's process tree.
//   node frame_bench.mjs PLAYWRIGHT_PACKAGE_JSON WEBVIEW [seconds] [way ...]
import { spawn } from 'node:child_process';
import http from 'node:http';
import { createRequire } from 'node:module';
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';

const [modules, webview, secondsArg, ...wayArgs] = process.argv.slice(2);
const SECONDS = Number(secondsArg || 10);
const WAYS = wayArgs.length ? wayArgs : ['img', 'decode', 'bitmap', 'stream', 'rects'];
const { chromium } = createRequire(modules)('playwright-core');
const PAGE = readFileSync(new URL('./frame_display.html', import.meta.url), 'utf8');
const BLOCK = { x: 1200, y: 300, w: 256, h: 128 };

const launch = () => chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});

// --- processes under /proc -----------------------------------------------------

function statFields(pid) {
  try {
    const st = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return st.slice(st.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}
const cmdline = (pid) => { try { return readFileSync(`/proc/${pid}/cmdline`, 'utf8'); } catch { return ''; } };
function descendants(root) {
  const kids = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const f = statFields(name);
    if (!f) continue;
    const ppid = Number(f[1]);
    if (!kids.has(ppid)) kids.set(ppid, []);
    kids.get(ppid).push(Number(name));
  }
  const out = [];
  const stack = [root];
  while (stack.length) {
    for (const k of kids.get(stack.pop()) || []) {
      out.push(k);
      stack.push(k);
    }
  }
  return out;
}
// CPU ticks (user + system) and minor faults of a set of processes.
function usage(pids) {
  let ticks = 0;
  let faults = 0;
  for (const p of pids) {
    const f = statFields(p);
    if (!f) continue;
    ticks += Number(f[11]) + Number(f[12]);
    faults += Number(f[7]);
  }
  return { ticks, faults };
}
const TICKS_PER_S = 100;

// --- the frames ----------------------------------------------------------------

async function makeFrames(browser) {
  const page = await (await browser.newContext()).newPage();
  const made = await page.evaluate(async (block) => {
    const canvas = document.createElement('canvas');
    canvas.width = 1920;
    canvas.height = 1080;
    const g = canvas.getContext('2d');
    const part = document.createElement('canvas');
    part.width = block.w;
    part.height = block.h;
    const jpeg = async (c) => {
      const blob = await new Promise((r) => c.toBlob(r, 'image/jpeg', 0.75));
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let s = '';
      for (const b of bytes) s += String.fromCharCode(b);
      return btoa(s);
    };
    const out = [];
    for (let i = 0; i < 20; i++) {
      g.fillStyle = '#2a9d8f';
      g.fillRect(0, 0, 1920, 1080);
      g.fillStyle = '#eeeeee';
      g.fillRect(100, 100, 900, 600);
      g.fillStyle = '#222222';
      g.font = '16px sans-serif';
      for (let y = 130; y < 220; y += 22) g.fillText(`The quick brown fox jumps over the lazy dog ${y}`, 120, y);
      g.fillStyle = '#333333';
      g.fillRect(0, 1040, 1920, 40);
      g.fillStyle = `hsl(${i * 37}, 70%, 50%)`;
      g.fillRect(block.x + 20, block.y + 4, 200, 120);
      part.getContext('2d').drawImage(canvas, block.x, block.y, block.w, block.h, 0, 0, block.w, block.h);
      out.push({ full: await jpeg(canvas), rect: await jpeg(part) });
    }
    return out;
  }, BLOCK);
  await page.context().close();
  return made.map((f) => ({ full: Buffer.from(f.full, 'base64'), rect: Buffer.from(f.rect, 'base64') }));
}

function serve(frames) {
  let next = 0;
  let streamed = 0;
  let fetched = 0;
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    } else if (url.pathname === '/frame') {
      // The whole frame, or with ?part=1 only its changed rectangle.
      const frame = frames[next++ % frames.length];
      fetched++;
      const body = url.searchParams.has('part') ? frame.rect : frame.full;
      res.writeHead(200, { 'Content-Type': 'image/jpeg', 'Cache-Control': 'no-store',
        'Content-Length': body.length, 'X-At-X': BLOCK.x, 'X-At-Y': BLOCK.y });
      res.end(body);
    } else if (url.pathname === '/stream') {
      res.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace; boundary=frame', 'Cache-Control': 'no-store' });
      const timer = setInterval(() => {
        const body = frames[next++ % frames.length].full;
        res.write(`--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ${body.length}\r\n\r\n`);
        res.write(body);
        res.write('\r\n');
        streamed++;
      }, 100);
      req.on('close', () => clearInterval(timer));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return { server, streamed: () => streamed, fetched: () => fetched };
}

// --- one way -------------------------------------------------------------------

async function measure(way, frames) {
  const before = new Set(descendants(process.pid));
  const browser = await launch();
  const browserPid = descendants(process.pid).find((p) => !before.has(p) && !cmdline(p).includes('--type='));
  const { server, streamed } = serve(frames);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  try {
    const page = await (await browser.newContext({ viewport: { width: 1100, height: 760 } })).newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/?way=${way}`);
    await page.waitForTimeout(3000);
    const tree = [browserPid, ...descendants(browserPid)];
    const renderers = tree.filter((p) => cmdline(p).includes('--type=renderer'));
    const shown = () => (way === 'stream' ? streamed() : page.evaluate(() => window.shown));
    const t0 = performance.now();
    const n0 = await shown();
    const r0 = usage(renderers);
    const a0 = usage(tree);
    await page.waitForTimeout(SECONDS * 1000);
    const r1 = usage(renderers);
    const a1 = usage(tree);
    const n1 = await shown();
    const s = (performance.now() - t0) / 1000;
    const pct = (a, b) => ((b.ticks - a.ticks) / TICKS_PER_S / s) * 100;
    return {
      fps: (n1 - n0) / s,
      renderer: pct(r0, r1),
      browser: pct(a0, a1),
      faults: n1 > n0 ? (r1.faults - r0.faults) / (n1 - n0) : NaN,
    };
  } finally {
    await browser.close();
    server.close();
  }
}

const maker = await launch();
const frames = await makeFrames(maker);
await maker.close();
const kib = (k) => (frames.reduce((n, f) => n + f[k].length, 0) / frames.length / 1024).toFixed(1);
console.log(`frames: 1920x1080 JPEG of ${kib('full')} KiB on average (the changed rectangle alone ${kib('rect')} KiB); ` +
  `viewport 1100x760; ${SECONDS} s a way`);
for (const way of WAYS) {
  const m = await measure(way, frames);
  console.log(`  ${way.padEnd(6)} ${m.fps.toFixed(2)} frames/s, renderer ${m.renderer.toFixed(1)} % of a core, ` +
    `browser in all ${m.browser.toFixed(1)} %, renderer page faults ${m.faults.toFixed(0)} a frame`);
}

// --- a WebKitGTK view ----------------------------------------------------------

// A private X server: Xvfb picks a free display number and reports it.
async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', '1280x800x24'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    xvfb.on('exit', () => reject(new Error('Xvfb ended before it gave its display')));
  });
  return { display, stop: () => xvfb.kill() };
}

async function measureWebview(x, way, mode, frames) {
  const { server, fetched } = serve(frames);
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const view = spawn(webview, [`http://127.0.0.1:${server.address().port}/?way=${way}`, mode],
    { env: { ...process.env, DISPLAY: x.display }, stdio: 'ignore' });
  try {
    await new Promise((r) => setTimeout(r, 6000));
    const tree = [view.pid, ...descendants(view.pid)];
    const t0 = performance.now();
    const n0 = fetched();
    const u0 = usage(tree);
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const u1 = usage(tree);
    const s = (performance.now() - t0) / 1000;
    return { fps: (fetched() - n0) / s, tree: ((u1.ticks - u0.ticks) / TICKS_PER_S / s) * 100 };
  } finally {
    view.kill();
    await new Promise((r) => view.once('exit', r));
    server.close();
  }
}

if (webview) {
  const x = await startXvfb();
  try {
    console.log('a bare WebKitGTK view (1100x760) on its own Xvfb:');
    for (const way of ['img', 'rects']) {
      for (const mode of ['composited', 'plain']) {
        const m = await measureWebview(x, way, mode, frames);
        console.log(`  ${way.padEnd(6)} ${mode === 'plain' ? 'without compositing' : 'composited (GL)    '} ` +
          `${m.fps.toFixed(2)} frames/s, the view's process tree ${m.tree.toFixed(1)} % of a core`);
      }
    }
  } finally {
    x.stop();
  }
}
console.log(`load average ${loadavg().map((x) => x.toFixed(2)).join(' ')} at the end (2 cores)`);
