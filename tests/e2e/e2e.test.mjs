// End to end: a relay and two desktop instances, started as the real
// executable on one private Xvfb (the host's screen), each page driven in
// Chromium. The X probe paints the host's screen in known colours and
// reports the clicks and keys that reach it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';

const W = 1024;
const H = 768;
const TEAL = '2a9d8f';
const ORANGE = 'e76f51';
const WAITING = 'Online. Menunggu di-remote.';
const OFFLINE = 'Tidak terhubung ke server. Menyambung ulang...';
const ENDED = 'Sesi remote berakhir';

let x;        // the Xvfb
let probe;    // the X probe on it
let browser;  // the test's Chromium

before(async () => {
  for (const [what, v] of [['MORVEK_EXE', h.EXE], ['MORVEK_E2E_RELAY', h.RELAY], ['MORVEK_X_PROBE', h.PROBE]]) {
    assert.ok(v, what + ' names a program');
  }
  x = await h.startXvfb(W, H);
  probe = await h.startProbe(x.display);
  await probe.show(TEAL);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await h.stopEverything();
});

// A relay, and two instances on one application folder: the host first
// (the primary), then the viewer (a second window), each page open and
// registered.
async function twoInstances(label) {
  const home = h.makeHome(label);
  const relay = await h.startRelay();
  const host = h.startInstance(home, 'host', { display: x.display, relayPort: relay.port });
  // Its window is opening: the host holds the primary's place by now.
  await host.browser();
  const viewer = h.startInstance(home, 'viewer', { display: x.display, relayPort: relay.port });
  const [hostPage, viewerPage] = await Promise.all([h.openPage(browser, host), h.openPage(browser, viewer)]);
  const [hostCreds, viewerCreds] = await Promise.all([h.registered(hostPage), h.registered(viewerPage)]);
  return { home, relay, host, hostPage, hostCreds, viewer, viewerPage, viewerCreds };
}

async function closeAll(s) {
  for (const p of [s.hostPage, s.viewerPage]) await p.context().close().catch(() => {});
  await h.stopAll();
  s.home.remove();
}

// Steps 2 to 4: connect, allow, frames of the host's screen.
async function controlled(s, colour = TEAL) {
  await probe.fill(colour);
  await h.askFor(s.viewerPage, s.hostCreds);
  await s.hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
  await s.hostPage.click('#allow');
  await s.viewerPage.waitForSelector('#screen[data-ready="1"]', { timeout: 20000 });
  await h.until(async () => h.near(await h.frameColour(s.viewerPage, 0.1, 0.1), colour), 'the host\'s colour on the stage');
  await h.until(async () => s.hostPage.locator('#banner').isVisible(), 'the host\'s banner');
  await h.sealedAlike(s.viewerPage, s.hostPage);
}

// The page is back home and shows `toast` (or no toast at all).
async function backHome(page, toast) {
  await page.locator('#home').waitFor({ state: 'visible', timeout: 20000 });
  assert.equal(await h.shown(page, '#stage'), false);
  if (toast) {
    await h.untilText(page, '#toast', toast);
    assert.ok(await h.shown(page, '#toast'));
  } else {
    assert.equal(await h.shown(page, '#toast'), false);
  }
}

// The host's page in the state "no viewer": no ask bar, no banner.
async function hostWaiting(page) {
  await h.untilText(page, '#status', WAITING);
  await h.until(async () => !(await h.shown(page, '#banner')) && !(await h.shown(page, '#ask')), 'no bar on the host');
}

test('closing the window, SIGTERM and SIGINT end the instance with status 0', async () => {
  const cases = [
    { signal: 'SIGTERM', webView: false },
    { signal: 'SIGINT', webView: false },
    { signal: 'SIGTERM', webView: true },
    { signal: null, webView: true },  // the window's own close button
  ];
  for (const c of cases) {
    const what = `${c.signal || 'window closed'}, ${c.webView ? 'web view' : 'browser'}`;
    const relay = await h.startRelay();
    const home = h.makeHome('signal');
    try {
      const inst = h.startInstance(home, 'one', { display: x.display, relayPort: relay.port, webView: c.webView });
      if (c.webView) {
        // The program's own window on the display, showing the page (its
        // background colour, and the ID in the screenshot).
        await probe.hide();
        await h.until(() => probe.hasWindow('Morvek Remote'), 'the window', 45000);
        await h.until(async () => (await probe.pixel(W / 2, H - 40)) === 'efeae2', 'the page in the window', 45000);
        // The address in the log is of no use to anyone else on this
        // computer: only the window was given the way in.
        const url = await h.until(() => /^\S+ \S+ ui (\S+)$/m.exec(readFileSync(path.join(home.appDir, 'app.log'), 'utf8')), 'the page address');
        assert.doesNotMatch(readFileSync(path.join(home.appDir, 'app.log'), 'utf8'), /launch=/);
        const page = await browser.newPage();
        await page.goto(url[1]);
        await h.until(() => page.locator('#locked').isVisible(), 'the notice on a page opened from the log');
        await page.close();
        h.screenshotX(x.display, 'window-' + (c.signal || 'closed'));
        await probe.show(TEAL);
      } else {
        const b = await inst.browser();
        assert.ok(existsSync(b.profile), what);
        // The page is served and the instance registered: it is fully up.
        const page = await h.openPage(browser, inst);
        await h.registered(page);
        await page.context().close();
      }
      if (c.signal) {
        inst.child.kill(c.signal);
      } else {
        assert.ok(await probe.closeWindow('Morvek Remote'), what);
      }
      assert.deepEqual(await inst.child.exited, { code: 0, signal: null }, what + ': ' + inst.stderr);
      assert.deepEqual(h.profileFolders(home), [], what);
      assert.equal(await probe.hasWindow('Morvek Remote'), false, what);
      const log = readFileSync(path.join(home.appDir, 'app.log'), 'utf8');
      assert.doesNotMatch(log, /keluar:/, what);
      if (c.webView) {
        assert.doesNotMatch(log, /browser /, what);
        assert.ok(statSync(path.join(home.appDir, 'wv')).isDirectory(), what);
      }
    } finally {
      await h.stopAll();
      home.remove();
    }
  }
});

test('a session end to end through both pages', async () => {
  const s = await twoInstances('flow');
  try {
    const { hostPage, viewerPage, home } = s;
    // 1. Each page shows its ID and password; the first instance is the
    // primary, whose ID is the one saved; the second is a second window.
    assert.equal(h.digits(await h.text(hostPage, '#myId')), s.hostCreds.id);
    assert.equal(readConfig(home).id, s.hostCreds.id);
    assert.equal(readConfig(home).password, s.hostCreds.password);
    assert.notEqual(s.viewerCreds.id, s.hostCreds.id);
    assert.equal(s.viewerCreds.password.length, 6);
    assert.equal(await h.shown(viewerPage, '#ephemeral'), true);
    assert.equal(await h.shown(hostPage, '#ephemeral'), false);
    await h.screenshot(hostPage, '1-host');
    await h.screenshot(viewerPage, '1-viewer');

    // 2. The viewer types the host's ID and password and connects.
    await probe.fill(TEAL);
    await h.askFor(viewerPage, s.hostCreds);

    // 3. The host's page asks; its user allows.
    await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
    assert.match(await h.text(hostPage, '#status'), / meminta izin remote$/);
    await h.untilText(viewerPage, '#go', 'Menunggu persetujuan client...');
    await h.screenshot(hostPage, '3-host');
    await h.screenshot(viewerPage, '3-viewer');
    await hostPage.click('#allow');

    // 4. The viewer's stage shows the host's screen, and follows it.
    await viewerPage.waitForSelector('#screen[data-ready="1"]', { timeout: 20000 });
    await h.until(async () => h.near(await h.frameColour(viewerPage, 0.1, 0.1), TEAL), 'teal on the stage');
    await probe.fill(ORANGE);
    await h.until(async () => h.near(await h.frameColour(viewerPage, 0.1, 0.1), ORANGE), 'orange on the stage');
    assert.equal(await h.text(viewerPage, '#stageTitle'), `Terhubung ke ${await h.text(hostPage, '#myName')}`);
    await h.until(async () => hostPage.locator('#banner').isVisible(), 'the host\'s banner');
    assert.match(await h.text(hostPage, '#status'), /^Sedang dikontrol oleh /);
    assert.equal(await h.text(viewerPage, '#go'), 'Sambungkan');
    await h.screenshot(hostPage, '4-host');
    await h.screenshot(viewerPage, '4-viewer');

    // 5. A click on the stage moves the host's pointer there and reaches
    // the window under it; a typed key reaches that window too.
    // The probe's window is raised and given the focus first: the window
    // cases before this one leave the display to the toolkit's processes
    // while they end, and a window of theirs may still lie above the probe.
    await probe.show(ORANGE);
    const spot = await h.framePoint(viewerPage, 0.25, 0.4);
    await viewerPage.mouse.click(spot.x, spot.y);
    const press = await probe.lines.next(/^button 1 /, 20000).catch(async (e) => {
      h.screenshotX(x.display, '5-no-click');
      const log = readFileSync(path.join(home.appDir, 'app.log'), 'utf8').split('\n').slice(-15).join('\n');
      throw new Error(`${e.message}; ${await probe.under()}; click at ${JSON.stringify(spot)}; ` +
        `host log:\n${log}`);
    });
    const [, , bx, by] = press.split(' ').map(Number);
    assert.ok(Math.abs(bx - 0.25 * W) <= 3 && Math.abs(by - 0.4 * H) <= 3, press);
    const pointer = await probe.pointer();
    assert.ok(Math.abs(pointer.x - bx) <= 1 && Math.abs(pointer.y - by) <= 1, JSON.stringify(pointer));
    await viewerPage.keyboard.press('KeyM');
    assert.equal(await probe.lines.next(/^key /, 20000), 'key m');

    // 6. "Putuskan" on the viewer's side: both back to no session, no toast
    // for the one who ended it.
    await viewerPage.click('#hangup');
    await backHome(viewerPage, null);
    await hostWaiting(hostPage);
    // ... and on the host's side: the viewer is told the session ended.
    await controlled(s, TEAL);
    await hostPage.click('#kick');
    await backHome(viewerPage, ENDED);
    await hostWaiting(hostPage);

    // 7. Closing each window ends its instance with status 0 and leaves no
    // "ui-" folder; the primary's settings stay.
    await s.viewer.closeBrowser();
    assert.deepEqual(await s.viewer.child.exited, { code: 0, signal: null }, s.viewer.stderr);
    await s.host.closeBrowser();
    assert.deepEqual(await s.host.child.exited, { code: 0, signal: null }, s.host.stderr);
    assert.deepEqual(h.profileFolders(home), []);
    assert.equal(readConfig(home).id, s.hostCreds.id);
    assert.doesNotMatch(readFileSync(path.join(home.appDir, 'app.log'), 'utf8'), /keluar:/);
  } finally {
    await closeAll(s);
  }
});

// A path that withholds the viewer's offer of encryption: the host shows
// nothing and carries out nothing until its user chooses to go on in clear;
// then both pages say the session is not encrypted, and input works.
test('a control without an offer of encryption waits for the host\'s choice', async () => {
  const home = h.makeHome('plain');
  const relay = await h.startRelay();
  const proxy = await h.offerDroppingProxy(relay.port);
  const s = { home, hostPage: null, viewerPage: null };
  try {
    const host = h.startInstance(home, 'host', { display: x.display, relayPort: relay.port });
    await host.browser();
    const viewer = h.startInstance(home, 'viewer', { display: x.display, relayPort: proxy.port });
    [s.hostPage, s.viewerPage] = await Promise.all([h.openPage(browser, host), h.openPage(browser, viewer)]);
    const [hostCreds] = await Promise.all([h.registered(s.hostPage), h.registered(s.viewerPage)]);
    const { hostPage, viewerPage } = s;

    await probe.show(TEAL);
    await h.askFor(viewerPage, hostCreds);
    await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
    await hostPage.click('#allow');
    await hostPage.locator('#plainAsk').waitFor({ state: 'visible', timeout: 20000 });
    assert.equal(await h.shown(hostPage, '#banner'), false);
    await h.sleep(1000);
    assert.equal(await viewerPage.locator('#screen[data-ready="1"]').count(), 0, 'no picture before the choice');
    await h.screenshot(hostPage, 'plain-choice-host');

    await hostPage.click('#goPlain');
    await viewerPage.waitForSelector('#screen[data-ready="1"]', { timeout: 20000 });
    await h.until(async () => h.near(await h.frameColour(viewerPage, 0.1, 0.1), TEAL), 'teal on the stage');
    const OFF = 'Sesi ini tidak terenkripsi: server relay bisa melihat layar dan input.';
    await h.untilText(viewerPage, '#viewEnc', OFF);
    await h.untilText(hostPage, '#controlEnc', OFF);
    assert.equal(await h.shown(hostPage, '#plainAsk'), false);
    await viewerPage.click('#screen');
    await viewerPage.keyboard.press('KeyM');
    assert.equal(await probe.lines.next(/^key /, 20000), 'key m');
    await h.screenshot(hostPage, 'plain-chosen-host');
    await h.screenshot(viewerPage, 'plain-chosen-viewer');
  } finally {
    for (const p of [s.hostPage, s.viewerPage]) if (p) await p.context().close().catch(() => {});
    await h.stopAll();
    proxy.close();
    home.remove();
  }
});

// The instances' built-in relays (127.0.0.1 and 127.0.0.2, port 8756) are
// not this test's relay, and MORVEK_RELAY is blank: they meet only once both
// pages name the test's relay. The primary stores it; the second window
// keeps it for its run.
test('two instances with different built-in relays meet once both pages choose the same relay', async () => {
  assert.ok(h.OTHER_EXE, 'MORVEK_OTHER_EXE names the program built with another relay');
  const home = h.makeHome('relay');
  const relay = await h.startRelay();
  const pages = [];
  try {
    const env = { MORVEK_RELAY: '' };
    const host = h.startInstance(home, 'host', { display: x.display, relayPort: relay.port, env });
    await host.browser();
    const viewer = h.startInstance(home, 'viewer', { display: x.display, relayPort: relay.port, env, exe: h.OTHER_EXE });
    const [hostPage, viewerPage] = await Promise.all([h.openPage(browser, host), h.openPage(browser, viewer)]);
    pages.push(hostPage, viewerPage);
    await h.until(async () => (await h.text(hostPage, '#relayState')).startsWith('Relay bawaan 127.0.0.1:8756: '), 'the host\'s built-in relay');
    await h.until(async () => (await h.text(viewerPage, '#relayState')).startsWith('Relay bawaan 127.0.0.2:8756: '), 'the viewer\'s built-in relay');

    const chosen = `127.0.0.1:${relay.port}`;
    for (const page of pages) {
      await page.fill('#relay', chosen);
      await page.click('#saveRelay');
    }
    const [hostCreds] = await Promise.all([h.registered(hostPage), h.registered(viewerPage)]);
    for (const page of pages) await h.untilText(page, '#relayState', `Relay ${chosen}: tersambung.`);
    assert.equal(readConfig(home).relay, chosen);
    await h.screenshot(hostPage, 'relay-host');

    await probe.fill(TEAL);
    await h.askFor(viewerPage, hostCreds);
    await hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
    await hostPage.click('#allow');
    await viewerPage.waitForSelector('#screen[data-ready="1"]', { timeout: 20000 });
    await h.until(async () => h.near(await h.frameColour(viewerPage, 0.1, 0.1), TEAL), 'the host\'s colour on the stage');
    await h.screenshot(viewerPage, 'relay-viewer');
    // The "saved" toast of the relay setting may still stand on a fast run;
    // Putuskan itself shows none.
    await h.until(async () => !(await h.shown(viewerPage, '#toast')), 'the saved toast gone', 10000);
    await viewerPage.click('#hangup');
    await backHome(viewerPage, null);

    await viewer.closeBrowser();
    assert.deepEqual(await viewer.child.exited, { code: 0, signal: null }, viewer.stderr);
    await host.closeBrowser();
    assert.deepEqual(await host.child.exited, { code: 0, signal: null }, host.stderr);
  } finally {
    for (const p of pages) await p.context().close().catch(() => {});
    await h.stopAll();
    home.remove();
  }
});

function readConfig(home) {
  return h.readConfig(home);
}

// Something ends abruptly at a step of the flow: the other side shows the
// right state and toast, nothing stays stuck, a normal close leaves no "ui-"
// folder, and the primary's settings file is kept.
test('an instance, the relay or a browser ending mid-session', async () => {
  const instanceEnded = (who, signal) => async (s) => {
    s[who].child.kill(signal);
    return s[who].child.exited;
  };
  const cases = [
    {
      name: 'host instance killed while controlled', at: 'controlled', act: instanceEnded('host', 'SIGKILL'),
      async check(s) { await backHome(s.viewerPage, ENDED); await h.untilText(s.viewerPage, '#status', WAITING); },
    },
    {
      name: 'host instance killed while asked', at: 'asking', act: instanceEnded('host', 'SIGKILL'),
      async check(s) {
        await backHome(s.viewerPage, 'Komputer client offline');
        await h.untilText(s.viewerPage, '#go', 'Sambungkan');
      },
    },
    {
      name: 'viewer instance killed while controlling', at: 'controlled', act: instanceEnded('viewer', 'SIGKILL'),
      async check(s) { await hostWaiting(s.hostPage); },
    },
    {
      name: 'viewer instance killed while asking', at: 'asking', act: instanceEnded('viewer', 'SIGKILL'),
      async check(s) { await hostWaiting(s.hostPage); },
    },
    {
      name: 'viewer instance told to end (SIGTERM) while controlling', at: 'controlled',
      act: instanceEnded('viewer', 'SIGTERM'), exits: { viewer: 0 },
      async check(s) { await hostWaiting(s.hostPage); },
    },
    {
      name: 'viewer\'s browser killed while controlling', at: 'controlled',
      act: (s) => s.viewer.closeBrowser('SIGKILL'), exits: { viewer: 0 },
      async check(s) { await hostWaiting(s.hostPage); },
    },
    {
      name: 'host\'s browser killed while controlled', at: 'controlled',
      act: (s) => s.host.closeBrowser('SIGKILL'), exits: { host: 0 },
      async check(s) { await backHome(s.viewerPage, ENDED); },
    },
    {
      name: 'relay killed while controlled, then back', at: 'controlled', act: (s) => h.stop(s.relay.child, 'SIGKILL'),
      async check(s) {
        await backHome(s.viewerPage, ENDED);
        await h.untilText(s.hostPage, '#status', OFFLINE);
        await h.untilText(s.viewerPage, '#status', OFFLINE);
        assert.equal(await h.shown(s.hostPage, '#banner'), false);
        // The relay comes back on its port: both register again, and a new
        // session works.
        s.relay = await h.startRelay(s.relay.port);
        await h.untilText(s.hostPage, '#status', WAITING);
        await h.untilText(s.viewerPage, '#status', WAITING);
        await controlled(s, ORANGE);
      },
    },
  ];
  for (const c of cases) {
    const s = await twoInstances('bad');
    try {
      const before = readConfig(s.home);
      if (c.at === 'asking') {
        await h.askFor(s.viewerPage, s.hostCreds);
        await s.hostPage.locator('#ask').waitFor({ state: 'visible', timeout: 20000 });
      } else {
        await controlled(s);
      }
      const profiles = {};
      for (const who of ['host', 'viewer']) profiles[who] = (await s[who].browser()).profile;
      await c.act(s);
      await c.check(s).catch((e) => { e.message = `${c.name}: ${e.message}`; throw e; });
      for (const [who, code] of Object.entries(c.exits || {})) {
        assert.deepEqual(await s[who].child.exited, { code, signal: null }, `${c.name}: ${s[who].stderr}`);
        assert.equal(existsSync(profiles[who]), false, `${c.name}: ${who}'s "ui-" folder`);
      }
      assert.deepEqual(readConfig(s.home), before, c.name);
      assert.equal(existsSync(path.join(s.home.appDir, 'config.json.tmp')), false, c.name);
    } finally {
      await closeAll(s);
    }
  }
});
