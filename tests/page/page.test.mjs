// The page in Chromium against an instance's UI server (ui_page_server),
// whose state the tests script. Requests the page makes are watched on the
// way out; where the instance has nothing to answer with (frames), the test
// answers them itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const SERVER = process.env.MORVEK_PAGE_SERVER;
const OUT = process.env.MORVEK_TEST_OUTPUT || path.resolve('test-output');
const WIDE = { width: 1100, height: 760 };
const NARROW = { width: 800, height: 760 };

let server;
let lines;
let url;
let browser;
let jpegs;  // test frames: name -> bytes
let home;   // the instance's application folder

// --- the scripted instance --------------------------------------------------

function nextLine() {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('ui_page_server did not answer')), 10000);
    lines.once('line', (l) => {
      clearTimeout(timer);
      resolve(l);
    });
  });
}

// The page's address with a fresh one-time launch secret, as the program
// opens its window with: the first visit gets the access cookie.
async function launchURL() {
  server.stdin.write(JSON.stringify({ launch: true }) + '\n');
  const line = await nextLine();
  assert.match(line, /^launch http:\/\/127\.0\.0\.1:\d+\/\?launch=[0-9a-f]{32}$/);
  return line.slice(7);
}

async function command(cmd) {
  server.stdin.write(JSON.stringify(cmd) + '\n');
  assert.equal(await nextLine(), 'ok');
}

const BASE = {
  id: '123456789', password: 'rahasia1', status: 'Online. Menunggu di-remote.', name: 'Komputer Uji',
  controlled: false, controller: '', asking: false, asker: '', viewing: false, viewId: '',
  viewName: '', ephemeral: false, online: true, lan: '',
  controlEnc: '', controlCode: '', viewEnc: '', viewCode: '', plainChoice: false,
  accessWarn: false,
};
const setState = (fields) => command({ state: { ...BASE, ...fields } });

before(async () => {
  assert.ok(SERVER, 'MORVEK_PAGE_SERVER names the test server program');
  mkdirSync(OUT, { recursive: true });
  // Settings the instance saves go to a folder of the test's own.
  home = mkdtempSync(path.join(tmpdir(), 'morvek-page-'));
  server = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, APPDATA: home, MORVEK_RELAY: '' } });
  lines = createInterface({ input: server.stdout });
  const first = await nextLine();
  assert.match(first, /^url http:\/\/127\.0\.0\.1:\d+\/$/);
  url = first.slice(4);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  jpegs = await makeJPEGs();
});

after(async () => {
  if (browser) await browser.close();
  if (server) {
    server.stdin.end();
    if (server.exitCode === null && server.signalCode === null) {
      await new Promise((resolve) => server.once('exit', resolve));
    }
  }
  if (home) rmSync(home, { recursive: true, force: true });
});

// JPEG frames drawn by the browser itself: 1024x576 in two colours with a
// white middle, and a 4:3 one; and pieces to draw over the 1024x576 ones,
// each with an outer margin in a colour of its own (the part a piece carries
// but must not be drawn).
const RED = [0xc0, 0x30, 0x20];
const BLUE = [0x20, 0x40, 0xc0];
const WHITE = [0xff, 0xff, 0xff];
const MARGIN = [0xe0, 0x20, 0xe0];
const INK = [0x10, 0x10, 0x10];
const css = ([r, g, b]) => `rgb(${r},${g},${b})`;

async function makeJPEGs() {
  const page = await browser.newPage();
  // fills: [x, y, w, h, colour] in turn over a w x h picture.
  const draw = ({ w, h, fills }) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    for (const [x, y, fw, fh, color] of fills) {
      g.fillStyle = color;
      g.fillRect(x, y, fw, fh);
    }
    return c.toDataURL('image/jpeg', 0.9).split(',')[1];
  };
  const frame = (w, h, color) => ({ w, h, fills: [[0, 0, w, h, color], [w / 4, h / 4, w / 2, h / 2, css(WHITE)]] });
  const piece = (w, h, margin, color) => ({ w, h, fills: [[0, 0, w, h, css(MARGIN)], [margin, margin, w - 2 * margin, h - 2 * margin, color]] });
  const out = {};
  for (const [name, layout] of [['red', frame(1024, 576, css(RED))], ['blue', frame(1024, 576, css(BLUE))],
    ['square', frame(800, 600, '#208040')],
    // A 128x96 crop whose middle 96x64 is to be drawn, and a 64x64 one drawn whole.
    ['blueBox', piece(128, 96, 16, css(BLUE))], ['inkBox', piece(64, 64, 0, css(INK))]]) {
    out[name] = Buffer.from(await page.evaluate(draw, layout), 'base64');
  }
  await page.close();
  return out;
}

// --- the page -----------------------------------------------------------------

// A fresh page on the instance with the state `fields`, and every request it
// posts to /api/... recorded.
async function openPage(fields = {}, viewport = WIDE) {
  await setState(fields);
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const posts = [];
  page.on('request', (r) => {
    if (r.method() === 'POST') posts.push({ path: new URL(r.url()).pathname, body: r.postData(), type: r.headers()['content-type'] });
  });
  await page.goto(await launchURL());
  await page.waitForFunction(() => document.getElementById('myId').textContent !== '— — —' ||
    document.documentElement.dataset.snapshot === '1', null, { timeout: 10000 }).catch(() => {});
  return { page, context, posts };
}

const inputs = (posts) => posts.filter((p) => p.path === '/api/input').map((p) => JSON.parse(p.body));
const text = (page, sel) => page.locator(sel).textContent();
const visible = (page, sel) => page.locator(sel).isVisible();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(fn, what, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) assert.fail('timed out waiting for ' + what);
    await sleep(20);
  }
}

const PIECES = 'application/x-morvek-pieces';

// A frame request's query, as the log and the tests name it.
const queryOf = (route) => new URL(route.request().url()).search.slice(1);

// A whole frame: the test JPEG `name`, numbered `seq` when given.
function wholeFrame(name, seq) {
  const headers = { 'Content-Type': 'image/jpeg', 'Cache-Control': 'no-store' };
  if (seq !== undefined) headers['X-Seq'] = String(seq);
  return { status: 200, headers, body: jpegs[name] };
}

// An answer of pieces bringing the stage up to frame `seq`: each piece
// { crop: [x, y, w, h], draw: [x, y, w, h], jpeg }, listed and sent as the
// instance does. `list` and `body` given instead stand for themselves.
function piecesAnswer(seq, pieces, { list, body } = {}) {
  const made = pieces.map((p) => [...p.crop, ...p.draw, p.jpeg.length].join(',')).join(';');
  return {
    status: 200,
    headers: { 'Content-Type': PIECES, 'Cache-Control': 'no-store', 'X-Seq': String(seq), 'X-Pieces': list ?? made },
    body: body ?? Buffer.concat(pieces.map((p) => p.jpeg)),
  };
}

// Answers the page's frame requests from `frames` (name or {name, seq}) in
// turn; once they run out, requests are held until the page drops them.
// Returns the log of the requests' queries ("after=1&part=1").
async function serveFrames(page, frames) {
  const asked = [];
  let i = 0;
  await page.route('**/frame?*', async (route) => {
    asked.push(queryOf(route));
    if (i >= frames.length) return;  // held
    const f = frames[i++];
    await route.fulfill(wholeFrame(f.name, f.seq));
  });
  return asked;
}

// The page's frame requests, each held for the test to answer: the returned
// function gives the next one as { query, route }.
async function frameRequests(page) {
  const arrived = [];
  await page.route('**/frame?*', (route) => { arrived.push({ query: queryOf(route), route }); });
  return async () => {
    await until(() => arrived.length > 0, 'a frame request');
    return arrived.shift();
  };
}

// The stage's size and the frame it says it holds.
const stageState = (page) => page.locator('#screen').evaluate((c) => ({
  width: c.width, height: c.height, ready: c.dataset.ready ?? null, seq: c.dataset.seq ?? null,
}));

// The stage's colour at a pixel of the frame, [r, g, b].
const colourAt = (page, x, y) => page.locator('#screen').evaluate((c, [px, py]) => {
  const d = c.getContext('2d').getImageData(px, py, 1, 1).data;
  return [d[0], d[1], d[2]];
}, [x, y]);

// Whether a colour is `want` give or take what JPEG makes of it.
const near = (got, want, slack = 24) => got.every((v, i) => Math.abs(v - want[i]) <= slack);

async function assertColour(page, x, y, want, what) {
  const got = await colourAt(page, x, y);
  assert.ok(near(got, want), `${what}: (${x}, ${y}) is ${got}, not near ${want}`);
}

// Keeps the stage's pixels in the page, for changedOutside.
const keepStage = (page) => page.locator('#screen').evaluate((c) => {
  window.keptStage = { width: c.width, height: c.height, data: c.getContext('2d').getImageData(0, 0, c.width, c.height).data };
});

// How many of the stage's pixels outside `rects` ([x, y, w, h] each) differ
// from the kept ones, and where the first is; -1 when the size changed.
const changedOutside = (page, rects = []) => page.locator('#screen').evaluate((c, rs) => {
  const k = window.keptStage;
  if (c.width !== k.width || c.height !== k.height) return { count: -1 };
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let count = 0;
  let first = null;
  for (let y = 0; y < c.height; y++) {
    for (let x = 0; x < c.width; x++) {
      if (rs.some(([rx, ry, rw, rh]) => x >= rx && y >= ry && x < rx + rw && y < ry + rh)) continue;
      const i = (y * c.width + x) * 4;
      if (d[i] !== k.data[i] || d[i + 1] !== k.data[i + 1] || d[i + 2] !== k.data[i + 2]) {
        count++;
        first ??= [x, y];
      }
    }
  }
  return { count, first };
}, rects);

// Viewing, with the frame requests held for the test (see frameRequests)
// and the first one answered with `frame` as number 1.
async function openViewer(viewport = WIDE, frame = 'red') {
  const ctx = await openPage({}, viewport);
  const next = await frameRequests(ctx.page);
  await setState({ viewing: true, viewName: 'Ani', viewId: '987654321' });
  const first = await next();
  assert.equal(first.query, 'after=0');
  await first.route.fulfill(wholeFrame(frame, 1));
  await ctx.page.waitForSelector('#screen[data-seq="1"]');
  return { ...ctx, next };
}

// The stage with one frame on screen (1024x576 unless said otherwise).
async function openStage(viewport = WIDE, frame = 'red') {
  const ctx = await openPage({}, viewport);
  await serveFrames(ctx.page, [{ name: frame, seq: 1 }]);
  await setState({ viewing: true, viewName: 'Ani', viewId: '987654321' });
  await ctx.page.waitForSelector('#screen[data-ready="1"]');
  return ctx;
}

// --- tests ------------------------------------------------------------------

test('ID grouping, name, status and the dash placeholder', async () => {
  const { page, context } = await openPage({ id: '123456789' });
  assert.equal(await text(page, '#myId'), '123 456 789');
  assert.equal(await text(page, '#myName'), 'Komputer Uji');
  assert.equal(await text(page, '#status'), 'Online. Menunggu di-remote.');
  assert.equal(await page.inputValue('#pw'), 'rahasia1');
  const cases = [['', '— — —'], ['12345', '123 45'], ['12a34-5678 9', '123 456 789'], ['1234567890', '123 456 789 0']];
  for (const [id, shown] of cases) {
    await setState({ id });
    await until(async () => (await text(page, '#myId')) === shown, `ID ${id} as ${shown}`);
  }
  await setState({ status: '' });
  await until(async () => (await text(page, '#status')) === 'Menyambungkan...', 'empty status');
  await context.close();

  // Before the first snapshot: the initial texts on the home screen.
  const c2 = await browser.newContext({ viewport: WIDE });
  const p2 = await c2.newPage();
  await p2.route('**/events', (r) => r.abort());
  await p2.goto(await launchURL());
  assert.equal(await text(p2, '#myId'), '— — —');
  assert.equal(await text(p2, '#status'), 'Menyambungkan...');
  assert.ok(await visible(p2, '#home'));
  assert.ok(!(await visible(p2, '#stage')));
  await c2.close();
});

test('ask bar, banner, dot colour and the ephemeral note', async () => {
  const { page, context } = await openPage({ online: true });
  const dot = () => page.locator('#dot').getAttribute('class');
  assert.equal(await dot(), 'dot online');
  assert.ok(!(await visible(page, '#ask')));
  assert.ok(!(await visible(page, '#banner')));
  assert.ok(!(await visible(page, '#ephemeral')));

  await setState({ asking: true, asker: 'Budi' });
  await until(() => visible(page, '#ask'), 'ask bar');
  assert.equal(await text(page, '#ask .bar-text'), '\u201CBudi\u201D ingin mengontrol komputer ini.');
  assert.equal(await dot(), 'dot wait');
  await page.screenshot({ path: path.join(OUT, 'ask-1100.png') });
  await page.setViewportSize(NARROW);
  await page.screenshot({ path: path.join(OUT, 'ask-800.png') });
  await page.setViewportSize(WIDE);

  await setState({ asking: true, asker: '' });
  await until(async () => (await text(page, '#asker')) === 'Seseorang', 'anonymous asker');

  await setState({ controlled: true, controller: '', asking: true, asker: 'Budi' });
  await until(() => visible(page, '#banner'), 'banner');
  assert.equal(await text(page, '#banner .bar-text'), 'Layar ini sedang dikontrol oleh seseorang.');
  assert.equal(await dot(), 'dot danger');
  await setState({ controlled: true, controller: 'Citra' });
  await until(async () => (await text(page, '#who')) === 'Citra', 'controller name');
  assert.ok(!(await visible(page, '#ask')));

  await setState({ online: false, ephemeral: true });
  await until(() => visible(page, '#ephemeral'), 'ephemeral note');
  assert.equal(await dot(), 'dot wait');
  await context.close();
});

test('both sides say how a session is protected: the code to compare, or plainly not encrypted', async () => {
  const { page, context } = await openPage({ online: true });
  const ON = 'Terenkripsi end-to-end. Kode: 482 913. Cocokkan kode ini dengan partner lewat telepon; kalau berbeda, putuskan.';
  const OFF = 'Sesi ini tidak terenkripsi: server relay bisa melihat layar dan input.';
  // The host's banner, while controlled.
  await setState({ controlled: true, controller: 'Citra', controlEnc: '' });
  await until(() => visible(page, '#banner'), 'banner');
  assert.ok(!(await visible(page, '#controlEnc')));
  await setState({ controlled: true, controller: 'Citra', controlEnc: 'e2e', controlCode: '482 913' });
  await until(async () => (await text(page, '#controlEnc')) === ON, 'the host\'s code');
  assert.equal(await text(page, '#controlEnc .code'), '482 913');
  await page.screenshot({ path: path.join(OUT, 'banner-e2e.png') });
  await setState({ controlled: true, controller: 'Citra', controlEnc: 'plain', controlCode: '' });
  await until(async () => (await text(page, '#controlEnc')) === OFF, 'the host\'s plain notice');
  // A code left from another control is not shown once control ends.
  await setState({ controlled: false, controlEnc: 'e2e', controlCode: '111 222' });
  await until(async () => !(await visible(page, '#banner')), 'no banner');
  assert.ok(!(await visible(page, '#controlEnc')));

  // The viewer's stage.
  await setState({ controlled: false, controlEnc: '', viewing: true, viewName: 'Ani', viewId: '987654321' });
  await until(() => visible(page, '#stage'), 'stage');
  assert.ok(!(await visible(page, '#viewEnc')));
  await setState({ viewing: true, viewName: 'Ani', viewId: '987654321', viewEnc: 'plain' });
  await until(async () => (await visible(page, '#viewEnc')) && (await text(page, '#viewEnc')) === OFF, 'the plain notice');
  await page.screenshot({ path: path.join(OUT, 'stage-plain.png') });
  await setState({ viewing: true, viewName: 'Ani', viewId: '987654321', viewEnc: 'e2e', viewCode: '482 913' });
  await until(async () => (await text(page, '#viewEnc')) === ON, 'the viewer\'s code');
  await page.screenshot({ path: path.join(OUT, 'stage-e2e.png') });
  await setState({ viewing: false, viewEnc: '', viewCode: '' });
  await context.close();
});

test('allow, deny and kick post an empty object', async () => {
  const { page, context, posts } = await openPage({ asking: true, asker: 'Budi', controlled: true, controller: 'Citra' });
  await page.waitForSelector('#allow');
  for (const [button, pathName] of [['#allow', '/api/allow'], ['#deny', '/api/deny'], ['#kick', '/api/kick']]) {
    const done = page.waitForResponse((r) => new URL(r.url()).pathname === pathName);
    await page.click(button);
    const res = await done;
    assert.equal(res.status(), 200);
    assert.deepEqual(await res.json(), { ok: true });
    const p = posts.find((x) => x.path === pathName);
    assert.ok(p, pathName + ' posted');
    assert.equal(p.body, '{}');
    assert.equal(p.type, 'application/json');
  }
  assert.ok(!(await visible(page, '#toast')), 'success shows no toast');
  await context.close();
});

test('a control without encryption waits for the choice: go on in clear, or Putuskan', async () => {
  const { page, context, posts } = await openPage({ controlled: true, controller: 'Citra', plainChoice: true });
  await until(() => visible(page, '#plainAsk'), 'the choice bar');
  assert.ok(!(await visible(page, '#banner')), 'no banner while nothing is shared');
  assert.match(await text(page, '#plainAsk .bar-text'), /^\u201CCitra\u201D tidak menawarkan enkripsi\./);
  await page.screenshot({ path: path.join(OUT, 'plain-choice.png') });
  // The instance answers with its own message when no control waits for it.
  const refused = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/plain');
  await page.click('#goPlain');
  assert.equal((await refused).status(), 400);
  const p = posts.find((x) => x.path === '/api/plain');
  assert.ok(p, '/api/plain posted');
  assert.equal(p.body, '{}');
  await until(async () => (await text(page, '#toast')) === 'Tidak ada kontrol yang menunggu pilihan ini.', 'the refusal as a toast');
  const kicked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/kick');
  await page.click('#plainKick');
  assert.equal((await kicked).status(), 200);
  // Chosen: the bar goes, the banner says the control is in clear.
  await setState({ controlled: true, controller: 'Citra', plainChoice: false, controlEnc: 'plain' });
  await until(async () => !(await visible(page, '#plainAsk')) && (await visible(page, '#banner')), 'the banner');
  await setState({ controlled: false, plainChoice: true });
  await until(async () => !(await visible(page, '#plainAsk')), 'no choice without a control');
  await context.close();
});

test('a way in used twice: the warning stays until it is read, in this page', async () => {
  const { page, context } = await openPage({ accessWarn: true });
  await until(() => visible(page, '#accessWarn'), 'the warning');
  assert.match(await text(page, '#accessWarn .bar-text'), /^Peringatan: jalan masuk ke jendela ini dipakai dua kali/);
  await page.screenshot({ path: path.join(OUT, 'access-warn.png') });
  await page.click('#accessWarnOk');
  assert.ok(!(await visible(page, '#accessWarn')), 'read: gone');
  // Later snapshots that still carry the flag do not bring it back.
  await setState({ accessWarn: true, status: 'Menyambungkan ke server...' });
  await until(async () => (await text(page, '#status')) === 'Menyambungkan ke server...', 'the next snapshot');
  assert.ok(!(await visible(page, '#accessWarn')), 'still gone');
  await context.close();
});

test('the password field keeps what is typed while it has the focus', async () => {
  const { page, context, posts } = await openPage({ password: 'lama1234' });
  await page.click('#pw');
  await page.fill('#pw', '  baru5678 ');
  await setState({ password: 'lain9999' });
  await sleep(300);
  assert.equal(await page.inputValue('#pw'), '  baru5678 ');
  // Leaving the field posts the trimmed text; the answer's msg is a toast.
  const done = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/password');
  await page.click('#partner');
  const res = await done;
  const p = posts.filter((x) => x.path === '/api/password');
  assert.equal(p.length, 1);
  assert.deepEqual(JSON.parse(p[0].body), { password: 'baru5678' });
  if (res.status() !== 200) {
    const body = await res.json();
    await until(async () => (await text(page, '#toast')) === body.msg, 'failure toast');
  }
  // Unfocused, the next snapshot shows the password in force.
  await setState({ password: 'lain9999' });
  await until(async () => (await page.inputValue('#pw')) === 'lain9999', 'snapshot password');

  // Going from the field to "Password baru" posts only the generate request;
  // leaving it unchanged or blank posts nothing.
  await page.click('#pw');
  await page.fill('#pw', 'dibuang1');
  const gen = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/password');
  await page.click('#newPw');
  await gen;
  // The instance drew a new password; put the known one back in force.
  await setState({ password: 'lain9999' });
  await until(async () => (await page.inputValue('#pw')) === 'lain9999', 'password in force');
  await page.click('#pw');
  await page.fill('#pw', '   ');
  await page.click('#partner');
  await page.click('#pw');
  await page.fill('#pw', 'lain9999');
  await page.click('#partner');
  await sleep(300);
  const all = posts.filter((x) => x.path === '/api/password').map((x) => JSON.parse(x.body));
  assert.deepEqual(all, [{ password: 'baru5678' }, { generate: true }]);
  await context.close();
});

test('connect: the button while pending, Enter in both fields, the failure toast', async () => {
  const { page, context, posts } = await openPage();
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/connect', async (route) => {
    await held;
    await route.fulfill({ status: 400, contentType: 'application/json', body: '{"msg":"Password salah"}' });
  });
  await page.fill('#partner', '482 913 275');
  await page.fill('#partnerPw', 'abcd');
  await page.press('#partnerPw', 'Enter');
  await until(async () => (await text(page, '#go')) === 'Menunggu persetujuan client...', 'pending text');
  assert.ok(await page.locator('#go').isDisabled());
  const opacity = await page.locator('#go').evaluate((b) => getComputedStyle(b).opacity);
  assert.equal(opacity, '0.55');
  release();
  await until(async () => (await text(page, '#toast')) === 'Password salah', 'failure toast');
  await until(async () => (await text(page, '#go')) === 'Sambungkan', 'button restored');
  assert.ok(await page.locator('#go').isEnabled());
  const sent = posts.filter((x) => x.path === '/api/connect');
  assert.equal(sent.length, 1);
  assert.deepEqual(JSON.parse(sent[0].body), { id: '482 913 275', password: 'abcd' });

  // Enter in the ID field and a click both connect; an answer without msg
  // gives "Gagal".
  await page.unroute('**/api/connect');
  await page.route('**/api/connect', (route) => route.fulfill({ status: 500, body: 'not json' }));
  await page.press('#partner', 'Enter');
  await until(async () => (await text(page, '#toast')) === 'Gagal', 'Gagal toast');
  await page.click('#go');
  await until(() => posts.filter((x) => x.path === '/api/connect').length === 3, 'third connect');
  await context.close();
});

test('the stage follows viewing; whole frames are drawn, and the stage is cleared when viewing ends', async () => {
  const { page, context } = await openPage();
  const asked = await serveFrames(page, [{ name: 'red', seq: 1 }, { name: 'blue' }, { name: 'square', seq: 7 }]);
  assert.ok(await visible(page, '#home'));
  await setState({ viewing: true, viewName: '', viewId: '987654321' });
  await until(() => visible(page, '#stage'), 'stage');
  assert.ok(!(await visible(page, '#home')));
  assert.equal(await text(page, '#stageTitle'), 'Terhubung ke 987 654 321');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('viewing')));

  // Three frames, then a request left pending.
  await until(() => asked.length >= 4, 'fourth frame request');
  // Pieces are asked for while the stage holds the frame named; the frame
  // without X-Seq keeps the previous after and stops that until the next
  // numbered one.
  assert.deepEqual(asked.slice(0, 4), ['after=0', 'after=1&part=1', 'after=1', 'after=7&part=1']);
  assert.deepEqual(await stageState(page), { width: 800, height: 600, ready: '1', seq: '7' });
  await assertColour(page, 20, 20, [0x20, 0x80, 0x40], 'the last frame\'s edge');
  await assertColour(page, 400, 300, WHITE, 'the last frame\'s middle');
  assert.ok(await visible(page, '#screen'));
  assert.ok(!(await visible(page, '#waiting')));

  await setState({ viewing: true, viewName: 'Ani' });
  await until(async () => (await text(page, '#stageTitle')) === 'Terhubung ke Ani', 'title with name');

  // Viewing ends with the fourth request pending: aborted, the stage
  // emptied, the waiting text back for the next time.
  const failed = page.waitForEvent('requestfailed', (r) => r.url().includes('/frame'));
  await setState({ viewing: false });
  await failed;
  await until(() => visible(page, '#home'), 'home again');
  assert.deepEqual(await stageState(page), { width: 0, height: 0, ready: null, seq: null });
  assert.equal(await text(page, '#waiting'), 'Menunggu gambar layar dari komputer lawan...');
  assert.equal(await page.locator('#waiting').evaluate((w) => w.hidden), false);
  assert.equal(await text(page, '#stageTitle'), 'Terhubung');

  // Viewing again starts from the newest frame, whole, and shows the stage
  // only once it is drawn.
  await page.unroute('**/frame?*');
  const next = await frameRequests(page);
  await setState({ viewing: true, viewName: 'Ani' });
  const first = await next();
  assert.equal(first.query, 'after=0');
  assert.ok(await visible(page, '#waiting'));
  assert.ok(!(await visible(page, '#screen')));
  await first.route.fulfill(wholeFrame('blue', 3));
  await page.waitForSelector('#screen[data-seq="3"]');
  assert.ok(!(await visible(page, '#waiting')));
  assert.deepEqual(await stageState(page), { width: 1024, height: 576, ready: '1', seq: '3' });
  assert.equal((await next()).query, 'after=3&part=1');
  await setState({ viewing: false });
  await context.close();
});

test('a whole frame of another size resizes the stage, and pointer positions follow it', async () => {
  const { page, context, posts, next } = await openViewer(WIDE, 'square');
  const box = await page.locator('#screen').boundingBox();
  const fit = (w, h) => {
    const scale = Math.min(box.width / w, box.height / h);
    return { scale, left: box.x + (box.width - w * scale) / 2, top: box.y + (box.height - h * scale) / 2 };
  };
  const old = fit(800, 600);
  const now = fit(1024, 576);
  // A point in the 4:3 frame's left bar that the 16:9 one covers.
  const barX = box.x + (old.left - box.x) / 2;
  const cy = box.y + box.height / 2;
  assert.ok(barX > now.left + 5, 'the wider frame covers the narrower one\'s bar');
  await page.mouse.click(barX, cy);
  await until(() => inputs(posts).some((i) => i.a === 'up'), 'the up in the bar');
  assert.deepEqual(inputs(posts).filter((i) => i.a !== 'move').map((i) => i.a), ['up']);

  // Asked for pieces, the instance sends frame 2 whole, at 1024x576: the
  // canvas takes its size and its picture.
  const r = await next();
  assert.equal(r.query, 'after=1&part=1');
  await r.route.fulfill(wholeFrame('red', 2));
  await page.waitForSelector('#screen[data-seq="2"]');
  assert.deepEqual(await stageState(page), { width: 1024, height: 576, ready: '1', seq: '2' });
  await assertColour(page, 10, 10, RED, 'the new frame\'s corner');
  await assertColour(page, 1014, 566, RED, 'the new frame\'s far corner');
  await assertColour(page, 512, 288, WHITE, 'the new frame\'s middle');
  assert.equal((await next()).query, 'after=2&part=1');

  // The same point now lies in the picture; another maps to a quarter across
  // and three quarters down of the new frame.
  posts.length = 0;
  await page.mouse.click(barX, cy);
  await page.mouse.click(now.left + 256 * now.scale, now.top + 432 * now.scale);
  await until(() => inputs(posts).filter((i) => i.a === 'up').length >= 2, 'two clicks');
  const downs = inputs(posts).filter((i) => i.a === 'down');
  assert.equal(downs.length, 2);
  const want = [(barX - now.left) / (1024 * now.scale), (cy - now.top) / (576 * now.scale)];
  assert.ok(Math.abs(downs[0].x - want[0]) < 0.005 && Math.abs(downs[0].y - want[1]) < 0.005, JSON.stringify([downs[0], want]));
  assert.ok(Math.abs(downs[1].x - 0.25) < 0.005 && Math.abs(downs[1].y - 0.75) < 0.005, JSON.stringify(downs[1]));
  await setState({ viewing: false });
  await context.close();
});

test('a frame that does not decode is dropped and the last one stays on the stage', async () => {
  const { page, context, next } = await openViewer();
  await keepStage(page);
  let r = await next();
  assert.equal(r.query, 'after=1&part=1');
  // Long enough to be taken for a frame, but no picture.
  await r.route.fulfill({ status: 200, headers: { 'Content-Type': 'image/jpeg', 'X-Seq': '2' }, body: Buffer.alloc(64, 7) });
  // Past it, but whole: the stage no longer holds the frame named.
  r = await next();
  assert.equal(r.query, 'after=2');
  assert.deepEqual(await stageState(page), { width: 1024, height: 576, ready: '1', seq: '1' });
  assert.deepEqual(await changedOutside(page), { count: 0, first: null });
  assert.ok(await visible(page, '#screen'));
  // The next good frame takes its place.
  await r.route.fulfill(wholeFrame('square', 3));
  await page.waitForSelector('#screen[data-seq="3"]');
  assert.deepEqual(await stageState(page), { width: 800, height: 600, ready: '1', seq: '3' });
  assert.equal((await next()).query, 'after=3&part=1');
  await setState({ viewing: false });
  await context.close();
});

test('pointer: letterboxed clicks send an up but no down; positions are fractions', async () => {
  const { page, context, posts } = await openStage(WIDE, 'square');
  const box = await page.locator('#screen').boundingBox();
  // 800x600 in a box wider than 4:3: bars left and right.
  const scale = Math.min(box.width / 800, box.height / 600);
  const shownW = 800 * scale;
  assert.ok(box.width - shownW > 20, 'the frame is letterboxed');
  const left = box.x + (box.width - shownW) / 2;
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;

  // A click in the image's middle.
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.up();
  await until(() => inputs(posts).some((i) => i.a === 'up'), 'first up');
  let got = inputs(posts).filter((i) => i.a !== 'move');
  assert.equal(got.length, 2);
  assert.equal(got[0].a, 'down');
  assert.equal(got[0].b, 'left');
  assert.ok(Math.abs(got[0].x - 0.5) < 0.01 && Math.abs(got[0].y - 0.5) < 0.01, JSON.stringify(got[0]));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'screen');

  // A right click in the left bar: no down, but an up at the last position.
  posts.length = 0;
  await page.mouse.move(left - 10, cy);
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await until(() => inputs(posts).some((i) => i.a === 'up'), 'second up');
  got = inputs(posts).filter((i) => i.a !== 'move');
  assert.equal(got.length, 1);
  assert.equal(got[0].a, 'up');
  assert.equal(got[0].b, 'right');
  assert.ok(Math.abs(got[0].x - 0.5) < 0.01 && Math.abs(got[0].y - 0.5) < 0.01);

  // The image's corners map to 0 and 1; the middle button is "middle".
  posts.length = 0;
  await page.mouse.move(left + 0.5, box.y + box.height - 0.5);
  await page.mouse.down({ button: 'middle' });
  await page.mouse.up({ button: 'middle' });
  await until(() => inputs(posts).some((i) => i.a === 'up'), 'corner up');
  got = inputs(posts).filter((i) => i.a === 'down');
  assert.equal(got[0].b, 'middle');
  assert.ok(got[0].x < 0.002 && got[0].y > 0.998, JSON.stringify(got[0]));
  await setState({ viewing: false });
  await context.close();
});

test('a click while the next frame decodes is sent at the shown frame\'s size', async () => {
  const { page, context, posts, next } = await openViewer(WIDE, 'square');
  // The next picture's decoding is held: the frame has arrived, but the
  // stage still shows the last one.
  await page.evaluate(() => {
    const decode = window.createImageBitmap;
    const gate = new Promise((resolve) => { window.endDecode = resolve; });
    window.decoding = 0;
    window.createImageBitmap = (...args) => {
      window.decoding++;
      return gate.then(() => decode(...args));
    };
  });
  const r = await next();
  await r.route.fulfill(wholeFrame('red', 2));
  await until(() => page.evaluate(() => window.decoding === 1), 'the next frame decoding');
  const box = await page.locator('#screen').boundingBox();
  const scale = Math.min(box.width / 800, box.height / 600);
  const left = box.x + (box.width - 800 * scale) / 2;
  await page.mouse.click(left + 200 * scale, box.y + (box.height - 600 * scale) / 2 + 150 * scale);
  await until(() => inputs(posts).some((i) => i.a === 'up'), 'the up');
  const got = inputs(posts).filter((i) => i.a !== 'move');
  assert.deepEqual(got.map((i) => i.a), ['down', 'up']);
  assert.ok(Math.abs(got[0].x - 0.25) < 0.01 && Math.abs(got[0].y - 0.25) < 0.01, JSON.stringify(got[0]));
  assert.deepEqual(await stageState(page), { width: 800, height: 600, ready: '1', seq: '1' });
  await page.evaluate(() => window.endDecode());
  await page.waitForSelector('#screen[data-seq="2"]');
  assert.deepEqual(await stageState(page), { width: 1024, height: 576, ready: '1', seq: '2' });
  await setState({ viewing: false });
  await context.close();
});

// Two pieces over the red frame: a 128x96 crop of which only the middle
// 96x64 is drawn (its margin is another colour), and a 64x64 one drawn
// whole, in the white middle.
const BLUE_BOX = { crop: [64, 48, 128, 96], draw: [80, 64, 96, 64] };
const INK_BOX = { crop: [512, 256, 64, 64], draw: [512, 256, 64, 64] };

test('pieces: only their draw rectangles are drawn, at their places, over the frame held', async () => {
  const { page, context, next } = await openViewer();
  const blue = { ...BLUE_BOX, jpeg: jpegs.blueBox };
  const ink = { ...INK_BOX, jpeg: jpegs.inkBox };
  let r = await next();
  assert.equal(r.query, 'after=1&part=1');
  await keepStage(page);
  await r.route.fulfill(piecesAnswer(2, [blue, ink]));
  r = await next();
  assert.equal(r.query, 'after=2&part=1');
  assert.deepEqual(await stageState(page), { width: 1024, height: 576, ready: '1', seq: '2' });
  // Nothing outside the draw rectangles changed, the crop's margin included.
  assert.deepEqual(await changedOutside(page, [blue.draw, ink.draw]), { count: 0, first: null });
  await assertColour(page, 72, 56, RED, 'the blue piece\'s margin');
  await assertColour(page, 184, 136, RED, 'the blue piece\'s far margin');
  for (const [x, y] of [[86, 70], [128, 96], [169, 121]]) await assertColour(page, x, y, BLUE, 'the blue piece');
  for (const [x, y] of [[515, 259], [544, 288], [572, 316]]) await assertColour(page, x, y, INK, 'the dark piece');
  await assertColour(page, 600, 288, WHITE, 'beside the dark piece');
  await page.screenshot({ path: path.join(OUT, 'stage-pieces.png') });
  await setState({ viewing: false });
  await context.close();
});

test('pieces: an empty answer keeps the picture and takes the new number', async () => {
  const { page, context, next } = await openViewer();
  let r = await next();
  await keepStage(page);
  await r.route.fulfill(piecesAnswer(5, [], { list: '', body: Buffer.alloc(0) }));
  r = await next();
  assert.equal(r.query, 'after=5&part=1');
  assert.deepEqual(await stageState(page), { width: 1024, height: 576, ready: '1', seq: '5' });
  assert.deepEqual(await changedOutside(page), { count: 0, first: null });
  await setState({ viewing: false });
  await context.close();
});

test('pieces that do not decode or do not match their list leave the stage alone; the newest frame comes whole', async () => {
  const { page, context, next } = await openViewer();
  await keepStage(page);
  const blue = { ...BLUE_BOX, jpeg: jpegs.blueBox };
  const ink = { ...INK_BOX, jpeg: jpegs.inkBox };
  const junk = Buffer.alloc(64, 7);
  const n = blue.jpeg.length;
  const both = Buffer.concat([blue.jpeg, ink.jpeg]);
  // The blue piece's list with field `i` written as `v`; `at` moves it.
  const withField = (i, v, at = blue.crop) => {
    const f = [...at, at[0] + 16, at[1] + 16, 96, 64, n].map(String);
    f[i] = v;
    return f.join(',');
  };
  const cases = [
    ['bytes that are no picture', { list: `0,0,64,64,0,0,64,64,${junk.length}`, body: junk }],
    ['the second of two pieces does not decode', { list: `${withField(8, n)};512,256,64,64,512,256,64,64,${junk.length}`, body: Buffer.concat([blue.jpeg, junk]) }],
    ['bytes after the last piece', { list: withField(8, n), body: Buffer.concat([blue.jpeg, junk]) }],
    ['a length past the body', { list: withField(8, n + 1), body: blue.jpeg }],
    ['lengths that add up but split the body elsewhere', { list: `${withField(8, n - 10)};512,256,64,64,512,256,64,64,${ink.jpeg.length + 10}`, body: both }],
    ['no pieces listed for a body', { list: '', body: blue.jpeg }],
    ['the draw rectangle left of the crop', { list: withField(4, '48'), body: blue.jpeg }],
    ['the draw rectangle above the crop', { list: withField(5, '40'), body: blue.jpeg }],
    ['the draw rectangle past the crop\'s right', { list: withField(6, '120'), body: blue.jpeg }],
    ['the draw rectangle past the crop\'s bottom', { list: withField(7, '96'), body: blue.jpeg }],
    ['a crop of another size than its picture', { list: withField(2, '144'), body: blue.jpeg }],
    ['a word for a number', { list: withField(2, 'lebar'), body: blue.jpeg }],
    ['a negative number', { list: withField(0, '-16'), body: blue.jpeg }],
    ['a fraction', { list: withField(6, '95.5'), body: blue.jpeg }],
    ['an empty field', { list: withField(0, '', [0, 48, 128, 96]), body: blue.jpeg }],
    ['a number with a sign', { list: withField(7, '+64'), body: blue.jpeg }],
    ['a number in exponent form', { list: withField(5, '6.4e1'), body: blue.jpeg }],
    ['a number with spaces', { list: withField(8, ` ${n} `), body: blue.jpeg }],
    ['a number in hex', { list: withField(2, '0x80'), body: blue.jpeg }],
    ['a number with a decimal point', { list: withField(3, '96.0'), body: blue.jpeg }],
    ['eight numbers', { list: blue.crop.concat(blue.draw).join(','), body: blue.jpeg }],
    ['ten numbers', { list: `${withField(8, n)},0`, body: blue.jpeg }],
  ];
  let seq = 1;
  for (const [what, { list, body }] of cases) {
    let r = await next();
    assert.equal(r.query, `after=${seq}&part=1`, what);
    await r.route.fulfill(piecesAnswer(seq + 1, [], { list, body }));
    r = await next();
    assert.equal(r.query, 'after=0', what);
    assert.deepEqual(await stageState(page), { width: 1024, height: 576, ready: '1', seq: String(seq) }, what);
    assert.deepEqual(await changedOutside(page), { count: 0, first: null }, what);
    // The same frame again, as the newest, whole.
    seq += 2;
    await r.route.fulfill(wholeFrame('red', seq));
    await page.waitForSelector(`#screen[data-seq="${seq}"]`);
  }
  // The well-formed list of the same piece does draw.
  const r = await next();
  assert.equal(r.query, `after=${seq}&part=1`);
  await r.route.fulfill(piecesAnswer(seq + 1, [blue]));
  assert.equal((await next()).query, `after=${seq + 1}&part=1`);
  assert.notDeepEqual(await changedOutside(page), { count: 0, first: null });
  assert.deepEqual(await changedOutside(page, [blue.draw]), { count: 0, first: null });
  await setState({ viewing: false });
  await context.close();
});

test('frames without a usable number are drawn, but pieces are not asked for or taken until a numbered one', async () => {
  const { page, context, next } = await openViewer();
  let r = await next();
  assert.equal(r.query, 'after=1&part=1');
  let colour = 'red';
  for (const seq of [undefined, '', '0', '000', 'abc', '-3', '1.5', '12a']) {
    colour = colour === 'red' ? 'blue' : 'red';
    await r.route.fulfill(wholeFrame(colour, seq));
    r = await next();
    assert.equal(r.query, 'after=1', `X-Seq ${seq}`);
    await assertColour(page, 10, 10, colour === 'red' ? RED : BLUE, `the frame with X-Seq ${seq}`);
    assert.deepEqual(await stageState(page), { width: 1024, height: 576, ready: '1', seq: '1' });
  }
  // An answer of pieces to a request that did not ask for them is not taken
  // for one: no new number, still whole frames.
  await keepStage(page);
  await r.route.fulfill(piecesAnswer(9, [], { list: '', body: Buffer.alloc(0) }));
  r = await next();
  assert.equal(r.query, 'after=1');
  assert.equal((await stageState(page)).seq, '1');
  assert.deepEqual(await changedOutside(page), { count: 0, first: null });
  // Leading zeros are the same number.
  await r.route.fulfill(wholeFrame('red', '007'));
  r = await next();
  assert.equal(r.query, 'after=7&part=1');
  assert.equal((await stageState(page)).seq, '7');
  await setState({ viewing: false });
  await context.close();
});

test('moves are thinned to one per 30 ms and at most one request is pending', async () => {
  const { page, context } = await openStage();
  // The page's own clock: when each move request left, and how many of its
  // move requests were pending then.
  await page.evaluate(() => {
    window.moveLog = [];
    window.pointerMoves = 0;
    let pending = 0;
    const send = window.fetch;
    window.fetch = (u, opts) => {
      const body = opts && opts.body ? JSON.parse(opts.body) : {};
      if (body.a !== 'move') return send(u, opts);
      pending++;
      window.moveLog.push({ at: performance.now(), pending });
      return send(u, opts).finally(() => { pending--; });
    };
    document.getElementById('screen').addEventListener('pointermove', () => window.pointerMoves++);
  });
  // Slow answers, so moves pile up.
  await page.route('**/api/input', async (route) => {
    await sleep(400);
    await route.fulfill({ status: 204 });
  });
  const box = await page.locator('#screen').boundingBox();
  for (let i = 0; i < 60; i++) {
    await page.mouse.move(box.x + box.width / 2 + i, box.y + box.height / 2 + (i % 7));
  }
  await sleep(1000);
  const log = await page.evaluate(() => window.moveLog);
  const events = await page.evaluate(() => window.pointerMoves);
  assert.ok(log.length >= 1, 'some moves sent');
  assert.ok(log.length < events, `${log.length} moves sent of ${events}`);
  // The page spaces the pointer events it sends by 30 ms; the requests leave
  // a fraction of a millisecond after their events, by a little more or less
  // each time, hence the 1 ms of slack.
  for (let i = 1; i < log.length; i++) {
    assert.ok(log[i].at - log[i - 1].at >= 29, `moves ${i - 1} and ${i} ${log[i].at - log[i - 1].at} ms apart`);
  }
  assert.ok(Math.max(...log.map((m) => m.pending)) <= 1, JSON.stringify(log));
  await setState({ viewing: false });
  await context.close();
});

test('input leaves in the order it happened, even when an answer is slow', async () => {
  const { page, context } = await openStage();
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  // The first key request is held back a while; the order in which requests
  // reach the instance is what counts.
  const reached = [];
  let first = true;
  await page.route('**/api/input', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.a !== 'key') return route.fulfill({ status: 204 });
    if (first) {
      first = false;
      await sleep(300);
    }
    reached.push(`${body.vk}${body.down ? 'v' : '^'}`);
    await route.fulfill({ status: 204 });
  });
  await page.keyboard.press('KeyM');
  await page.keyboard.press('KeyN');
  await until(() => reached.length >= 4, 'four key requests');
  assert.deepEqual(reached, ['77v', '77^', '78v', '78^']);
  await setState({ viewing: false });
  await context.close();
});

test('keys: one press and one release when held; unmapped keys send nothing', async () => {
  const { page, context, posts } = await openStage();
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  const keys = () => inputs(posts).filter((i) => i.a === 'key');
  await page.keyboard.down('KeyA');
  await page.keyboard.down('KeyA');
  await page.keyboard.down('KeyA');
  await page.keyboard.up('KeyA');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('NumpadEnter');
  await until(() => keys().length >= 6, 'key events');
  assert.deepEqual(keys(), [
    { a: 'key', vk: 0x41, down: true, ext: false },
    { a: 'key', vk: 0x41, down: false, ext: false },
    { a: 'key', vk: 0x25, down: true, ext: true },
    { a: 'key', vk: 0x25, down: false, ext: true },
    { a: 'key', vk: 0x0d, down: true, ext: true },
    { a: 'key', vk: 0x0d, down: false, ext: true },
  ]);

  // Caps Lock: nothing sent, but its default action is still suppressed.
  posts.length = 0;
  await page.evaluate(() => {
    window.prevented = [];
    window.addEventListener('keydown', (e) => window.prevented.push(e.defaultPrevented));
  });
  await page.keyboard.press('CapsLock');
  await page.keyboard.press('Tab');
  await sleep(300);
  assert.deepEqual(keys().map((i) => i.vk), [0x09, 0x09]);
  assert.deepEqual(await page.evaluate(() => window.prevented), [true, true]);

  await setState({ viewing: false });
  await context.close();
});

test('wheel: 120 away from the user, -120 towards, 120 for a sideways turn', async () => {
  const { page, context, posts } = await openStage();
  const box = await page.locator('#screen').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  posts.length = 0;
  await page.mouse.wheel(0, 100);
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(100, 0);
  await until(() => inputs(posts).filter((i) => i.a === 'wheel').length >= 3, 'wheel events');
  assert.deepEqual(inputs(posts).filter((i) => i.a === 'wheel').map((i) => i.d), [-120, 120, 120]);
  await setState({ viewing: false });
  await context.close();
});

test('toasts: shown, replaced, hidden after 3200 ms; copy ID', async () => {
  const { page, context } = await openPage();
  await command({ toast: '  Masih terhubung. Putuskan dulu. ' });
  await until(() => visible(page, '#toast'), 'toast');
  assert.equal(await text(page, '#toast'), 'Masih terhubung. Putuskan dulu.');
  await command({ toast: '   ' });
  await command({ toast: 'id-taken' });
  await sleep(1500);
  await command({ toast: 'Kedua' });
  await until(async () => (await text(page, '#toast')) === 'Kedua', 'second toast');
  // The timer restarted with the second toast.
  await sleep(2500);
  assert.ok(await visible(page, '#toast'));
  await until(async () => !(await visible(page, '#toast')), 'toast hidden', 3000);

  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click('#copyId');
  await until(async () => (await visible(page, '#toast')) && (await text(page, '#toast')) === 'ID disalin', 'copy toast');
  const clip = await page.evaluate(() => navigator.clipboard.readText().catch(() => null));
  if (clip !== null) assert.equal(clip, '123456789');
  await context.close();
});

test('only the launch secret hands out the cookie, once; without it the page says where to open it', async () => {
  // A plain visit, as any local account could make: no cookie, the notice.
  const plain = await browser.newContext({ viewport: WIDE });
  const p1 = await plain.newPage();
  const first = await p1.goto(url);
  assert.equal(first.status(), 200);
  assert.equal(await first.headerValue('set-cookie'), null);
  await until(() => visible(p1, '#locked'), 'the notice on a page opened without the program');
  assert.equal(await text(p1, '#locked h2'), 'Buka dari program Morvek Remote');
  assert.deepEqual(await plain.cookies(), []);
  await p1.screenshot({ path: path.join(OUT, 'locked-1100.png') });

  // The launch address works once: a second visit with the same secret
  // lands on the same notice with no cookie.
  const launch = await launchURL();
  const owner = await browser.newContext({ viewport: WIDE });
  const p2 = await owner.newPage();
  await p2.goto(launch);
  assert.equal(new URL(p2.url()).search, '', 'the secret leaves the address bar');
  assert.equal((await owner.cookies()).length, 1);
  await until(async () => (await text(p2, '#myId')) !== '— — —', 'the state on the launched page');
  assert.ok(!(await visible(p2, '#locked')));
  const p3 = await plain.newPage();
  await p3.goto(launch);
  await until(() => visible(p3, '#locked'), 'the notice after the secret was spent');
  assert.deepEqual(await plain.cookies(), []);
  await plain.close();
  await owner.close();
});

test('a page of another local origin cannot drive the instance, though the cookie goes along', async () => {
  await setState({ password: 'rahasia1' });
  const { page, context } = await openPage();
  await until(async () => (await page.inputValue('#pw')) === 'rahasia1', 'the password shown');
  // Another web server on this computer (a dev server, another program's
  // page): cookies do not tell ports apart, so the browser sends ours along.
  const target = new URL(url);
  const evil = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<script>
      const body = JSON.stringify({ password: 'dibajak1' });
      window.tries = Promise.allSettled([
        fetch('${target.origin}/api/password', { method: 'POST', mode: 'no-cors', credentials: 'include',
          headers: { 'Content-Type': 'text/plain' }, body }),
        fetch('${target.origin}/api/password', { method: 'POST', credentials: 'include',
          headers: { 'Content-Type': 'application/json' }, body }),
        fetch('${target.origin}/api/allow', { method: 'POST', mode: 'no-cors', credentials: 'include' }),
      ]).then((r) => r.map((x) => x.status));
    </script>`);
  });
  await new Promise((resolve) => evil.listen(0, '127.0.0.1', resolve));
  const statuses = {};
  const attacker = await context.newPage();
  attacker.on('response', (r) => { if (new URL(r.url()).port === target.port) statuses[r.request().method() + ' ' + new URL(r.url()).pathname] = r.status(); });
  await attacker.goto(`http://127.0.0.1:${evil.address().port}/`);
  await attacker.evaluate(() => window.tries);
  evil.close();
  // Every request that reached the instance was refused, and nothing changed.
  for (const [what, status] of Object.entries(statuses)) assert.equal(status, 403, what);
  await sleep(300);
  assert.equal(await page.inputValue('#pw'), 'rahasia1');
  await context.close();
});

test('screenshots of the home screen and the stage', async () => {
  for (const [name, viewport] of [['1100', WIDE], ['800', NARROW]]) {
    const home = await openPage({ ephemeral: false }, viewport);
    await home.page.screenshot({ path: path.join(OUT, `home-${name}.png`) });
    await home.context.close();
    const stage = await openStage(viewport);
    await stage.page.screenshot({ path: path.join(OUT, `stage-${name}.png`) });
    await setState({ viewing: false });
    await stage.context.close();
  }
});

test('the relay control: the relay dialled and its answer, saving, refusals, the LAN address', async () => {
  const { page, context, posts } = await openPage({ online: true });
  await until(async () => (await text(page, '#relayState')) === 'Relay bawaan 127.0.0.1:8756: tersambung.', 'built-in relay');
  assert.equal(await page.inputValue('#relay'), '');
  assert.equal(await page.locator('#relayDot').getAttribute('class'), 'dot online');
  assert.equal(await visible(page, '#relayLan'), false);

  // Saved trimmed; the host is dialling it now, so it has not answered yet.
  await page.fill('#relay', '  127.0.0.1:9999 ');
  await page.click('#saveRelay');
  await until(async () => (await text(page, '#toast')) === 'Server relay disimpan', 'saved toast');
  await until(async () => (await text(page, '#relayState')) === 'Relay 127.0.0.1:9999: belum menjawab.', 'chosen relay');
  assert.equal(await page.inputValue('#relay'), '127.0.0.1:9999');
  assert.equal(await page.locator('#relayDot').getAttribute('class'), 'dot wait');

  // Bad input: the server's sentence, and nothing changes. Enter saves too.
  for (const [typed, msg] of [['relay lan', 'Alamat relay tidak boleh berisi spasi.'],
    ['relay.lan:70000', 'Port relay harus antara 1 dan 65535.'],
    [':9000', 'Isi alamat relay, misalnya relay.contoh.id atau 192.168.1.20:8756.']]) {
    await page.fill('#relay', typed);
    await page.press('#relay', 'Enter');
    await until(async () => (await text(page, '#toast')) === msg, msg);
  }
  assert.equal(await text(page, '#relayState'), 'Relay 127.0.0.1:9999: belum menjawab.');
  const sent = posts.filter((x) => x.path === '/api/relay').map((x) => JSON.parse(x.body));
  assert.deepEqual(sent, [{ relay: '127.0.0.1:9999' }, { relay: 'relay lan' }, { relay: 'relay.lan:70000' },
    { relay: ':9000' }]);

  // This computer runs the relay: the address a partner types.
  await setState({ lan: '192.168.1.20:8756\n10.0.0.5:8756' });
  await until(() => visible(page, '#relayLan'), 'LAN address');
  assert.equal(await text(page, '#relayLanAddr'), '192.168.1.20:8756\n10.0.0.5:8756');
  for (const [name, viewport] of [['1100', WIDE], ['800', NARROW]]) {
    await page.setViewportSize(viewport);
    await page.locator('#saveRelay').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(OUT, `relay-${name}.png`) });
  }

  // Empty: back to the built-in relay.
  await page.fill('#relay', '');
  await page.click('#saveRelay');
  await until(async () => (await text(page, '#relayState')) === 'Relay bawaan 127.0.0.1:8756: belum menjawab.', 'built-in again');
  await setState({ lan: '' });
  await context.close();
});

// Two whole instances built with different relays (127.0.0.1 and
// 127.0.0.2, port 8756, where no relay of this test listens) meet once both
// pages name the same relay: one connects to the other, which allows it.
test('two instances with different built-in relays meet after both pages choose one', async () => {
  const relay = spawn(process.env.MORVEK_PAGE_RELAY, ['0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const relayLines = createInterface({ input: relay.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the relay did not start')), 10000);
    relayLines.once('line', (l) => { clearTimeout(timer); resolve(l.split(' ')[1]); });
  });
  const instances = [];
  try {
    for (const program of [SERVER, process.env.MORVEK_PAGE_SERVER_OTHER_RELAY]) {
      const dir = mkdtempSync(path.join(tmpdir(), 'morvek-page-meet-'));
      const child = spawn(program, ['--host-loop'], {
        stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, APPDATA: dir, MORVEK_RELAY: '' },
      });
      const out = createInterface({ input: child.stdout });
      const line = () => new Promise((resolve) => out.once('line', resolve));
      await line();  // "url ...": the page, but not the way in
      child.stdin.write(JSON.stringify({ launch: true }) + '\n');
      const launch = await line();
      assert.match(launch, /^launch /);
      const context = await browser.newContext({ viewport: WIDE });
      const page = await context.newPage();
      await page.goto(launch.slice(7));
      instances.push({ child, dir, context, page });
    }
    const [a, b] = instances;
    // (Whether anything answers there is not this test's business.)
    await until(async () => (await text(a.page, '#relayState')).startsWith('Relay bawaan 127.0.0.1:8756: '), 'a\'s built-in relay');
    await until(async () => (await text(b.page, '#relayState')).startsWith('Relay bawaan 127.0.0.2:8756: '), 'b\'s built-in relay');

    const chosen = `127.0.0.1:${port}`;
    for (const { page } of instances) {
      await page.fill('#relay', chosen);
      await page.click('#saveRelay');
    }
    for (const { page } of instances) {
      await until(async () => (await text(page, '#relayState')) === `Relay ${chosen}: tersambung.`, 'registered', 15000);
    }
    const id = (await text(b.page, '#myId')).replace(/\D/g, '');
    const password = await b.page.inputValue('#pw');
    await a.page.fill('#partner', id);
    await a.page.fill('#partnerPw', password);
    await a.page.click('#go');
    await b.page.locator('#ask').waitFor({ state: 'visible', timeout: 15000 });
    await b.page.screenshot({ path: path.join(OUT, 'relay-meet-host.png') });
    await b.page.click('#allow');
    await a.page.locator('#stage').waitFor({ state: 'visible', timeout: 15000 });
    await b.page.locator('#banner').waitFor({ state: 'visible', timeout: 15000 });
    assert.equal(await text(a.page, '#stageTitle'), 'Terhubung ke Komputer Uji');
    await a.page.click('#hangup');
    await a.page.locator('#home').waitFor({ state: 'visible', timeout: 15000 });
  } finally {
    for (const inst of instances) {
      await inst.context.close().catch(() => {});
      inst.child.stdin.end();
      if (inst.child.exitCode === null && inst.child.signalCode === null) {
        await new Promise((resolve) => inst.child.once('exit', resolve));
      }
      rmSync(inst.dir, { recursive: true, force: true });
    }
    relay.kill('SIGTERM');
  }
});
