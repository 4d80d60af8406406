// A second account of this computer for the tests that play an attacker
// beside the user's instance: made with useradd, removed with userdel, and
// a program run as it (runuser) that looks for a launch secret the way
// another account can. Needs root.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

// Run as the other account: for `ms`, every process's command line and
// environment it may read, for a launch URL or a launcher file named on a
// command line (which it tries to read in turn). Each secret found is
// redeemed at once, as the attack did. Prints what it found as JSON.
const POLLER = `
import { readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
const ms = Number(process.argv[2]);
const out = { launchers: [], unreadable: [], secrets: [], cookie: false, refused: 0 };
const pending = [];
function redeem(url) {
  pending.push(new Promise((resolve) => {
    const req = http.get(url, (res) => {
      if ((res.headers['set-cookie'] || []).some((c) => c.startsWith('morvek='))) out.cookie = true;
      res.resume();
      resolve();
    });
    req.on('error', () => { out.refused++; resolve(); });
    req.setTimeout(5000, () => req.destroy(new Error('no answer')));
  }));
}
function look(text) {
  for (const m of text.matchAll(/http:\\/\\/127\\.0\\.0\\.1:\\d+\\/\\?launch=[0-9a-f]{32}/g)) {
    if (out.secrets.includes(m[0])) continue;
    out.secrets.push(m[0]);
    redeem(m[0]);
  }
  for (const m of text.matchAll(/--app=(file:\\/\\/[^\\0]+)/g)) {
    let file;
    try { file = fileURLToPath(m[1]); } catch { continue; }
    if (!out.launchers.includes(file)) out.launchers.push(file);
    try {
      look(readFileSync(file, 'utf8'));
    } catch {
      if (!out.unreadable.includes(file)) out.unreadable.push(file);
    }
  }
}
const end = Date.now() + ms;
while (Date.now() < end) {
  for (const pid of readdirSync('/proc')) {
    if (!/^\\d+$/.test(pid)) continue;
    for (const what of ['cmdline', 'environ']) {
      try { look(readFileSync('/proc/' + pid + '/' + what, 'latin1')); } catch { /* not ours to read */ }
    }
  }
  await new Promise((r) => setTimeout(r, 20));
}
await Promise.all(pending);
console.log(JSON.stringify(out));
`;

export const otherAccount = {
  possible() {
    return process.getuid?.() === 0 && existsSync('/usr/sbin/useradd') && existsSync('/usr/sbin/runuser');
  },

  make() {
    const name = `morvek-e2e-${process.pid}`;
    execFileSync('/usr/sbin/useradd', ['--system', '--no-create-home', '--user-group',
      '--shell', '/usr/sbin/nologin', name], { stdio: 'ignore' });
    const dir = mkdtempSync(path.join(tmpdir(), 'morvek-other-'));
    chmodSync(dir, 0o755);
    const script = path.join(dir, 'poll.mjs');
    writeFileSync(script, POLLER);
    chmodSync(script, 0o644);
    return {
      name,
      // What the poller found in `ms`.
      pollSecrets(ms) {
        return new Promise((resolve, reject) => {
          const child = spawn('/usr/sbin/runuser', ['-u', name, '--', process.execPath, script, String(ms)],
            { stdio: ['ignore', 'pipe', 'pipe'], cwd: '/' });
          let out = '';
          let err = '';
          child.stdout.on('data', (d) => { out += d; });
          child.stderr.on('data', (d) => { err += d; });
          child.once('exit', (code) => {
            if (code !== 0) reject(new Error(`the poller ended with ${code}: ${err}`));
            else resolve(JSON.parse(out));
          });
        });
      },
      remove() {
        try {
          execFileSync('/usr/sbin/userdel', [name], { stdio: 'ignore' });
        } catch { /* already gone */ }
        rmSync(dir, { recursive: true, force: true });
      },
    };
  },
};
