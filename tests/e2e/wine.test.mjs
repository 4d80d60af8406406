// End to end with a Windows host under Wine (run by scripts/test-windows,
// on its X server and Wine prefix): a relay on 127.0.0.1, MorvekRemote.exe
// as the host, whose page opens in a stand-in Edge (the program's web view
// is not available there), and a Linux instance as the viewer. Both pages
// are driven in Chromium. The Windows probe paints the host's screen and
// reports the input that reaches it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, openSync, closeSync, readFileSync, readdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import * as h from './harness.mjs';

const WINE = process.env.MORVEK_WINE || '/usr/lib/wine/wine64';
const WIN_EXE = process.env.MORVEK_WIN_EXE;          // MorvekRemote.exe
const WIN_PROBE = process.env.MORVEK_WIN_PROBE;      // win_probe.exe
const FAKE_EDGE = process.env.MORVEK_WIN_FAKE_EDGE;  // fake_browser.exe
const PREFIX = process.env.WINEPREFIX;
const TEAL = '2a9d8f';
const ORANGE = 'e76f51';
const WAITING = 'Online. Menunggu di-remote.';
const SLOW = 90000;  // Wine starts programs slowly on a busy machine

const winPath = (p) => 'Z:' + p.replace(/\//g, '\\');
// A file:// URL as the Windows program names it (file:///C:/...), as the
// same file's URL seen from Linux: C: is the prefix's drive_c, Z: the root.
function linuxFileURL(url) {
  const m = /^file:\/\/\/([A-Za-z]):\/(.*)$/.exec(url);
  assert.ok(m, `a file URL with a drive: ${url}`);
  const drive = m[1].toLowerCase() === 'z' ? '' : path.join(PREFIX, 'drive_' + m[1].toLowerCase());
  return pathToFileURL(drive || '/').href.replace(/\/$/, '') + '/' + m[2];
}

let browser;
let home;
const children = [];

// A named program's error output (a crash's backtrace among it) goes to
// NAME.stderr in the test output folder.
function wine(args, env = {}, name = '') {
  const err = name ? openSync(path.join(h.OUT, name + '.stderr'), 'w') : 'ignore';
  const child = spawn(WINE, args, { stdio: ['pipe', 'pipe', err], env: { ...process.env, ...env } });
  if (name) closeSync(err);
  child.errorFile = name ? path.join(h.OUT, name + '.stderr') : '';
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  children.push(child);
  return child;
}

// The last lines of a named program's error output, for a failure's message.
function errorTail(child) {
  if (!child.errorFile || !existsSync(child.errorFile)) return '';
  const text = readFileSync(child.errorFile, 'utf8').trimEnd().split('\n').slice(-15).join('\n');
  return text ? '; its error output ends:\n' + text : '';
}

// The Windows probe's lines, waited for one at a time; a wait fails at once
// when the program has ended.
function lines(child) {
  const seen = [];
  let wake = () => {};
  createInterface({ input: child.stdout }).on('line', (l) => { seen.push(l.trim()); wake(); });
  child.once('exit', () => wake());
  let from = 0;
  return async (re, ms = SLOW) => {
    const end = Date.now() + ms;
    for (;;) {
      while (from < seen.length) {
        const l = seen[from++];
        if (re.test(l)) return l;
      }
      if (child.exitCode !== null || child.signalCode !== null) {
        assert.fail(`no line ${re}: the program ended (${child.exitCode ?? child.signalCode})${errorTail(child)}`);
      }
      if (Date.now() > end) assert.fail(`no line ${re} within ${ms} ms${errorTail(child)}`);
      await new Promise((r) => { wake = r; setTimeout(r, 100); });
    }
  };
}

// The Windows probe, once it has its window. Wine has been seen to start a
// program now and then that never gets that far (a fresh Wine server
// bringing up its desktop): such a start is ended and the probe started
// once more.
async function startProbe() {
  for (let attempt = 1; ; attempt++) {
    const probe = wine([WIN_PROBE], { WINEDEBUG: '-all,+loaddll' }, `wine-probe-${attempt}`);
    const probeLine = lines(probe);
    try {
      await probeLine(/^ready$/, attempt === 1 ? SLOW / 2 : SLOW);
      return { probe, probeLine };
    } catch (e) {
      if (attempt === 2) throw e;
      console.log(`# the Windows probe did not start: ${e.message.split('\n')[0]}; starting it again`);
      probe.kill('SIGKILL');
      await probe.exited;
    }
  }
}

before(async () => {
  for (const [what, v] of [['MORVEK_WIN_EXE', WIN_EXE], ['MORVEK_WIN_PROBE', WIN_PROBE],
    ['MORVEK_WIN_FAKE_EDGE', FAKE_EDGE], ['WINEPREFIX', PREFIX], ['DISPLAY', process.env.DISPLAY]]) {
    assert.ok(v, what + ' is set');
  }
  home = h.makeHome('wine');
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const c of children) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    // Wine's own processes (its server among them) may hold the other ends
    // of these pipes for longer than the lane's run: they are let go of.
    c.stdin.destroy();
    c.stdout.destroy();
    c.unref();
  }
  await h.stopEverything();
  if (home) home.remove();
});

test('a Windows host under Wine, viewed and controlled from a Linux page', async () => {
  const relay = await h.startRelay();

  // The first browser the program looks for: Edge under ProgramFiles(x86).
  const edge = path.join(PREFIX, 'drive_c', 'Program Files (x86)', 'Microsoft', 'Edge', 'Application');
  mkdirSync(edge, { recursive: true });
  copyFileSync(FAKE_EDGE, path.join(edge, 'msedge.exe'));

  const { probe, probeLine } = await startProbe();
  probe.stdin.write(`show ${TEAL}\n`);
  await probeLine(/^shown$/);

  const record = path.join(home.root, 'host.browser');
  const host = wine([WIN_EXE], {
    MORVEK_RELAY: `127.0.0.1:${relay.port}`,
    MORVEK_FAKE_BROWSER_RECORD: winPath(record),
    MORVEK_FAKE_BROWSER_MS: '3600000',
    // Where the program and its libraries were loaded, for reading a crash's
    // address in wine-host.stderr.
    WINEDEBUG: '-all,+loaddll',
  }, 'wine-host');
  const args = await h.until(() => existsSync(record) && /--app=\S+\r?\n/.test(readFileSync(record, 'utf8')) &&
    readFileSync(record, 'utf8'), 'the host\'s browser', SLOW);
  const url = args.split(/\r?\n/).find((l) => l.startsWith('--app=')).slice(6);
  // The browser's command line names only the launcher in the profile
  // folder; the secret is in the file, and the file goes once it was used.
  const argLines = args.split(/\r?\n/).filter((l) => l.startsWith('--'));
  assert.equal(argLines.length, 10);
  assert.doesNotMatch(argLines.join('\n'), /launch=/);
  // The stand-in read the launcher as the browser would.
  assert.match(args, /\nlauncher-to http:\/\/127\.0\.0\.1:\d+\/\?launch=[0-9a-f]{32}\r?\n/);
  assert.match(url, /^file:\/\/\/C:\/.*\/MorvekRemote\/ui-\d+\/launch-1\.html$/i);
  const launcher = new URL(linuxFileURL(url));
  assert.match(readFileSync(launcher, 'utf8'), /http:\/\/127\.0\.0\.1:\d+\/\?launch=[0-9a-f]{32}/);
  const hostPage = await h.openLauncher(browser, launcher.href);
  await h.untilText(hostPage, '#status', WAITING, SLOW);
  assert.equal(existsSync(launcher), false, 'the launcher is gone once used');
  const hostCreds = { id: h.digits(await h.text(hostPage, '#myId')), password: await hostPage.inputValue('#pw') };

  const viewer = h.startInstance(home, 'viewer', { display: process.env.DISPLAY, relayPort: relay.port });
  const viewerPage = await h.openPage(browser, viewer);
  await h.registered(viewerPage);

  // Connect and allow; the frames are of the Windows host's screen.
  await h.askFor(viewerPage, hostCreds);
  await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: SLOW });
  await hostPage.click('#allow');
  await viewerPage.waitForSelector('#screen[data-ready="1"]', { timeout: SLOW });
  await h.until(async () => h.near(await h.frameColour(viewerPage, 0.1, 0.1), TEAL), 'teal on the stage', SLOW);
  // The Windows host and the Linux viewer agree on their keys: sealed end
  // to end, the same code on both pages.
  await h.sealedAlike(viewerPage, hostPage, SLOW);
  probe.stdin.write(`show ${ORANGE}\n`);
  await probeLine(/^shown$/);
  await h.until(async () => h.near(await h.frameColour(viewerPage, 0.1, 0.1), ORANGE), 'orange on the stage', SLOW);
  await h.screenshot(viewerPage, 'wine-viewer');
  await h.screenshot(hostPage, 'wine-host');

  // A click and a key reach the window on the host's screen.
  probe.stdin.write('size\n');
  const [, W, H] = (await probeLine(/^size /)).split(' ').map(Number);
  const spot = await h.framePoint(viewerPage, 0.25, 0.4);
  await viewerPage.mouse.click(spot.x, spot.y);
  const press = await probeLine(/^button 1 /);
  const [, , bx, by] = press.split(' ').map(Number);
  assert.ok(Math.abs(bx - 0.25 * W) <= 3 && Math.abs(by - 0.4 * H) <= 3, `${press} on a ${W}x${H} screen`);
  probe.stdin.write('pointer\n');
  const [, px, py] = (await probeLine(/^pointer /)).split(' ').map(Number);
  assert.ok(Math.abs(px - bx) <= 1 && Math.abs(py - by) <= 1, `pointer ${px},${py} at the click ${bx},${by}`);
  await viewerPage.keyboard.press('KeyM');
  assert.equal(await probeLine(/^key /), 'key 4d');

  // "Putuskan" on the viewer: both sides back to no session.
  await viewerPage.click('#hangup');
  await viewerPage.locator('#home').waitFor({ state: 'visible', timeout: SLOW });
  await h.untilText(hostPage, '#status', WAITING, SLOW);
  assert.equal(await h.shown(hostPage, '#banner'), false);

  // A viewer that offers no encryption (a path that drops its offer): the
  // Windows host shows nothing and applies nothing until its user chooses
  // to go on in clear, then the first key reaches the window.
  const proxy = await h.offerDroppingProxy(relay.port);
  const plainViewer = h.startInstance(home, 'plain-viewer', { display: process.env.DISPLAY, relayPort: proxy.port });
  const plainPage = await h.openPage(browser, plainViewer);
  await h.registered(plainPage);
  await h.askFor(plainPage, hostCreds);
  await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: SLOW });
  await hostPage.click('#allow');
  await hostPage.locator('#plainAsk').waitFor({ state: 'visible', timeout: SLOW });
  assert.equal(await h.shown(hostPage, '#banner'), false);
  await h.sleep(1500);
  assert.equal(await plainPage.locator('#screen[data-ready="1"]').count(), 0, 'no picture before the choice');
  await h.screenshot(hostPage, 'wine-plain-choice-host');
  await hostPage.click('#goPlain');
  await plainPage.waitForSelector('#screen[data-ready="1"]', { timeout: SLOW });
  await h.until(async () => h.near(await h.frameColour(plainPage, 0.1, 0.1), ORANGE), 'orange on the plain stage', SLOW);
  await h.untilText(hostPage, '#controlEnc', 'Sesi ini tidak terenkripsi: server relay bisa melihat layar dan input.', SLOW);
  const plainSpot = await h.framePoint(plainPage, 0.3, 0.3);
  await plainPage.mouse.click(plainSpot.x, plainSpot.y);
  await probeLine(/^button 1 /);
  await plainPage.keyboard.press('KeyN');
  assert.equal(await probeLine(/^key /), 'key 4e');
  await plainPage.click('#hangup');
  await h.untilText(hostPage, '#status', WAITING, SLOW);
  await plainPage.context().close();
  proxy.close();

  // Closing the window (the browser ends) ends the Windows instance with
  // status 0; its log tells how the page was shown, and no "ui-" folder is
  // left.
  const closer = wine(['taskkill', '/F', '/IM', 'msedge.exe']);
  await closer.exited;
  await h.until(() => host.exitCode !== null || host.signalCode !== null, 'the host\'s end', SLOW);
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  const users = path.join(PREFIX, 'drive_c', 'users');
  const appDir = readdirSync(users).map((u) => path.join(users, u, 'AppData', 'Roaming', 'MorvekRemote'))
    .find((d) => existsSync(path.join(d, 'app.log')));
  assert.ok(appDir, 'the Windows instance\'s application folder');
  const log = readFileSync(path.join(appDir, 'app.log'), 'utf8');
  assert.match(log, / webview2 tidak tersedia\r?\n/);
  assert.match(log, / browser C:\\Program Files \(x86\)\\Microsoft\\Edge\\Application\\msedge\.exe\r?\n/);
  assert.doesNotMatch(log, /keluar:/);
  assert.deepEqual(readdirSync(appDir).filter((n) => n.startsWith('ui-')), []);
  probe.stdin.end();
});
