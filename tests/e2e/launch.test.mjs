// The window's way in, end to end: the real executable with the stand-in
// browser (the program's web view unavailable) on a private Xvfb. What the
// browser is started with, what another account of this computer can get
// at while it opens, and what happens when the way in is used twice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync, chmodSync } from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { otherAccount } from './other_account.mjs';

let x;        // the Xvfb
let browser;  // the test's Chromium

before(async () => {
  for (const [what, v] of [['MORVEK_EXE', h.EXE], ['MORVEK_E2E_RELAY', h.RELAY]]) {
    assert.ok(v, what + ' names a program');
  }
  x = await h.startXvfb(800, 600);
  browser = await h.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await h.stopEverything();
});

const mode = (p) => statSync(p).mode & 0o777;

test('the browser is given a launcher only this account can read, removed once used', async () => {
  const home = h.makeHome('launch');
  try {
    const relay = await h.startRelay();
    const inst = h.startInstance(home, 'one', { display: x.display, relayPort: relay.port });
    const b = await inst.browser();
    // Nothing secret on the command line or in the environment of the
    // browser, which other accounts can read.
    assert.doesNotMatch(b.args.join('\n'), /launch=/);
    assert.doesNotMatch(readFileSync(`/proc/${b.pid}/environ`, 'latin1'), /launch=/);
    assert.equal(b.url.startsWith('file:///'), true, b.url);
    assert.equal(path.dirname(b.launcher), b.profile);
    assert.equal(path.basename(b.launcher), 'launch-1.html');
    assert.equal(mode(b.profile), 0o700);
    assert.equal(mode(b.launcher), 0o600);
    assert.match(readFileSync(b.launcher, 'utf8'), /url=http:\/\/127\.0\.0\.1:\d+\/\?launch=[0-9a-f]{32}"/);

    const page = await h.openLauncher(browser, b.url);
    await h.registered(page);
    assert.equal(existsSync(b.launcher), false, 'the launcher goes once used');
    assert.ok(existsSync(b.profile));
    const log = readFileSync(path.join(home.appDir, 'app.log'), 'utf8');
    assert.doesNotMatch(log, /launch=|akses:/);
    await page.context().close();
  } finally {
    await h.stopAll();
    home.remove();
  }
});

// Another account polls every process's command line and environment, as
// the attack did, for a launch secret or a launcher to read. With the
// profile folder as the program makes it, it finds the launcher's name and
// nothing it can read; the window then gets in as usual. Opened up for a
// moment (the control), the same program reads the secret: only the
// folder's and the file's permissions kept it out.
test('another account that races the window finds no secret to redeem', { skip: !otherAccount.possible() }, async () => {
  const home = h.makeHome('race');
  const other = otherAccount.make();
  try {
    const relay = await h.startRelay();
    const inst = h.startInstance(home, 'one', { display: x.display, relayPort: relay.port });
    const b = await inst.browser();

    const found = await other.pollSecrets(3000);
    assert.ok(found.launchers.includes(b.launcher), `it saw the launcher named: ${JSON.stringify(found)}`);
    assert.deepEqual(found.secrets, [], 'no secret read');
    assert.ok(found.unreadable.includes(b.launcher), 'the launcher refused it');

    // The control: the folders on the way open to all (the application
    // folder is owner-only as well), the launcher readable by all.
    const opening = [[home.root, 0o711], [home.appData, 0o711], [home.appDir, 0o711],
      [b.profile, 0o755], [b.launcher, 0o644]];
    const modes = opening.map(([p]) => mode(p));
    for (const [p, m] of opening) chmodSync(p, m);
    const opened = await other.pollSecrets(3000);
    opening.forEach(([p], i) => chmodSync(p, modes[i]));
    assert.equal(opened.secrets.length, 1, `with the folder open the secret is read: ${JSON.stringify(opened)}`);
    // Its request is refused all the same: the connection comes from
    // another account, and is closed before a byte of it is read.
    assert.equal(opened.cookie, false);

    // The window's secret is still unspent: the page opens with the cookie.
    const page = await h.openLauncher(browser, b.url);
    await h.registered(page);
    assert.equal(await h.shown(page, '#accessWarn'), false);
    await page.context().close();
  } finally {
    other.remove();
    await h.stopAll();
    home.remove();
  }
});

// Whoever presents a spent secret shows that the way in reached someone
// besides the window, and the first may not have been the window. Here the
// thief is first (a program of this account, which reads the launcher as
// the browser does): the window's own use of it, second, revokes the
// thief's cookie and closes its event stream, the log says so, and the
// window is given a fresh launcher, whose page warns its user.
test('a way in used twice: the access given is revoked and the window gets a fresh one', async () => {
  const home = h.makeHome('twice');
  try {
    const relay = await h.startRelay();
    const inst = h.startInstance(home, 'one', { display: x.display, relayPort: relay.port });
    const b = await inst.browser();
    const launch = /url=(http:\/\/127\.0\.0\.1:\d+\/)\?launch=([0-9a-f]{32})"/.exec(readFileSync(b.launcher, 'utf8'));
    assert.ok(launch, 'the launcher names the page');
    const base = launch[1];
    const first = await fetch(`${base}?launch=${launch[2]}`, { redirect: 'manual' });
    const cookie = (first.headers.get('set-cookie') || '').split(';')[0];
    assert.match(cookie, /^morvek=[0-9a-f]{32}$/, 'the thief got the cookie');
    const stream = await fetch(`${base}events`, { headers: { cookie } });
    assert.equal(stream.status, 200);
    const reader = stream.body.getReader();
    assert.match(new TextDecoder().decode((await reader.read()).value), /"id":"\d{9}"/, 'and read the ID');

    // The launcher went with the thief's use; the window, which read it as
    // it started, comes second with the same secret.
    assert.equal(existsSync(b.launcher), false);
    const locked = await (await browser.newContext()).newPage();
    await locked.goto(`${base}?launch=${launch[2]}`);
    await h.until(() => locked.locator('#locked').isVisible(), 'the used way in leads to the locked notice');
    for (;;) {
      const { done } = await reader.read();
      if (done) break;
    }
    assert.equal((await fetch(`${base}events`, { headers: { cookie } })).status, 401, 'the stolen cookie is dead');
    const fresh = await inst.browser(20000, b.pid);
    assert.equal(fresh.profile, b.profile, 'the same browser profile');
    assert.equal(path.basename(fresh.launcher), 'launch-2.html');
    assert.doesNotMatch(fresh.args.join('\n'), /launch=/);
    const page = await h.openLauncher(browser, fresh.url);
    await h.registered(page);
    await page.locator('#accessWarn').waitFor({ state: 'visible', timeout: 20000 });
    await h.screenshot(page, 'access-warn');
    assert.equal(existsSync(fresh.launcher), false);
    assert.match(readFileSync(path.join(home.appDir, 'app.log'), 'utf8'), / akses: rahasia jendela dipakai dua kali/);
    await page.click('#accessWarnOk');
    assert.equal(await h.shown(page, '#accessWarn'), false);
    for (const p of [locked, page]) await p.context().close();
    // Both browsers go with the instance, and the profile folder with them.
    process.kill(b.pid, 'SIGTERM');
    assert.deepEqual(await inst.child.exited, { code: 0, signal: null }, inst.stderr);
    assert.deepEqual(h.profileFolders(home), []);
  } finally {
    await h.stopAll();
    home.remove();
  }
});
