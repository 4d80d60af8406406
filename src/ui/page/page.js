'use strict';
(() => {
  const $ = (id) => document.getElementById(id);
  const el = {
    locked: $('locked'), ask: $('ask'), asker: $('asker'), allow: $('allow'), deny: $('deny'),
    banner: $('banner'), who: $('who'), kick: $('kick'), controlEnc: $('controlEnc'),
    plainAsk: $('plainAsk'), plainWho: $('plainWho'), goPlain: $('goPlain'), plainKick: $('plainKick'),
    dot: $('dot'), status: $('status'),
    home: $('home'), myId: $('myId'), myName: $('myName'), copyId: $('copyId'),
    pw: $('pw'), newPw: $('newPw'), ephemeral: $('ephemeral'),
    partner: $('partner'), partnerPw: $('partnerPw'), go: $('go'),
    stage: $('stage'), stageTitle: $('stageTitle'), hangup: $('hangup'), viewEnc: $('viewEnc'),
    waiting: $('waiting'), screen: $('screen'), toast: $('toast'),
    relay: $('relay'), saveRelay: $('saveRelay'), relayDot: $('relayDot'), relayState: $('relayState'),
    relayLan: $('relayLan'), relayLanAddr: $('relayLanAddr'),
    accessWarn: $('accessWarn'), accessWarnOk: $('accessWarnOk'),
  };

  const WAITING = 'Menunggu gambar layar dari komputer lawan...';
  const STILL_WAITING = 'Masih belum ada gambar. Pastikan di komputer lawan sudah tekan Izinkan, dan koneksi internetnya stabil.';
  const ENC_ON = 'Terenkripsi end-to-end. Kode: ';
  const ENC_CHECK = ' Cocokkan kode ini dengan partner lewat telepon; kalau berbeda, putuskan.';
  const ENC_OFF = 'Sesi ini tidak terenkripsi: server relay bisa melihat layar dan input.';
  const GO = 'Sambungkan';
  const GO_PENDING = 'Menunggu persetujuan client...';

  let snap = null;          // the last snapshot from the stream
  let viewing = false;      // what the last snapshot said about viewing
  let frameCtl = null;      // the running frame loop's cancellation
  let toastTimer = 0;
  let accessWarnRead = false;  // the warning about the way in was dismissed here
  const inputQueue = [];     // input events not yet sent, oldest first
  let inputBusy = false;    // an input request is on its way
  let lastMoveAt = -Infinity;
  let lastPos = { x: 0, y: 0 };

  // --- key map: physical key code -> Windows virtual-key code -------------

  const KEYS = new Map();
  for (let i = 0; i < 26; i++) KEYS.set('Key' + String.fromCharCode(65 + i), 0x41 + i);
  for (let i = 0; i < 10; i++) {
    KEYS.set('Digit' + i, 0x30 + i);
    KEYS.set('Numpad' + i, 0x60 + i);
  }
  for (let i = 1; i <= 12; i++) KEYS.set('F' + i, 0x6f + i);
  [
    ['Backspace', 0x08], ['Tab', 0x09], ['Enter', 0x0d], ['Escape', 0x1b], ['Space', 0x20],
    ['PageUp', 0x21], ['PageDown', 0x22], ['End', 0x23], ['Home', 0x24],
    ['ArrowLeft', 0x25], ['ArrowUp', 0x26], ['ArrowRight', 0x27], ['ArrowDown', 0x28],
    ['Insert', 0x2d], ['Delete', 0x2e],
    ['ShiftLeft', 0xa0], ['ShiftRight', 0xa1], ['ControlLeft', 0xa2], ['ControlRight', 0xa3],
    ['AltLeft', 0xa4], ['AltRight', 0xa5], ['MetaLeft', 0x5b], ['MetaRight', 0x5c],
    ['Semicolon', 0xba], ['Equal', 0xbb], ['Comma', 0xbc], ['Minus', 0xbd], ['Period', 0xbe],
    ['Slash', 0xbf], ['Backquote', 0xc0],
    ['BracketLeft', 0xdb], ['Backslash', 0xdc], ['BracketRight', 0xdd], ['Quote', 0xde],
    ['NumpadEnter', 0x0d], ['NumpadAdd', 0x6b], ['NumpadSubtract', 0x6d],
    ['NumpadMultiply', 0x6a], ['NumpadDivide', 0x6f], ['NumpadDecimal', 0x6e],
  ].forEach(([code, vk]) => KEYS.set(code, vk));
  const EXTENDED = new Set([
    'ArrowLeft', 'ArrowUp', 'ArrowRight', 'ArrowDown', 'Insert', 'Delete', 'Home', 'End',
    'PageUp', 'PageDown', 'ControlRight', 'AltRight', 'NumpadEnter', 'NumpadDivide',
  ]);

  // --- helpers --------------------------------------------------------------

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  function formatId(id) {
    const digits = String(id || '').replace(/\D/g, '');
    return digits.replace(/(\d{3})(?=\d)/g, '$1 ').trim() || '— — —';
  }

  function toast(msg) {
    if (!msg) return;
    el.toast.textContent = String(msg);
    el.toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { el.toast.hidden = true; }, 3200);
  }

  // Every command but input: JSON in, JSON out; a failure carries the
  // server's msg, or "Gagal".
  async function post(path, body) {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
    });
    let data = {};
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    if (!data || typeof data !== 'object') data = {};
    if (!res.ok) throw new Error(data.msg || 'Gagal');
    return data;
  }

  // --- redraw ---------------------------------------------------------------

  function redraw() {
    const s = snap;
    el.myId.textContent = formatId(s.id);
    el.myName.textContent = s.name || '';
    if (document.activeElement !== el.pw) el.pw.value = s.password || '';
    el.status.textContent = s.status || 'Menyambungkan...';
    let dot = 'wait';
    if (s.controlled) dot = 'danger';
    else if (s.asking) dot = 'wait';
    else if (s.online) dot = 'online';
    el.dot.className = 'dot ' + dot;
    el.ask.hidden = !s.asking;
    // The name is the asker's own claim, shown as such: quoted, and kept
    // apart from the sentence's own direction.
    el.asker.textContent = s.asker ? '\u201C' + s.asker + '\u201D' : 'Seseorang';
    // A control that came without an offer of encryption waits for this
    // computer's user: nothing is shared until the choice.
    const choosing = !!(s.controlled && s.plainChoice);
    el.plainAsk.hidden = !choosing;
    el.plainWho.textContent = s.controller ? '\u201C' + s.controller + '\u201D' : 'Seseorang';
    el.banner.hidden = !s.controlled || choosing;
    el.who.textContent = s.controller || 'seseorang';
    redrawEnc(el.controlEnc, s.controlled ? s.controlEnc : '', s.controlCode);
    el.ephemeral.hidden = !s.ephemeral;
    // Until this page's user has read it.
    el.accessWarn.hidden = !s.accessWarn || accessWarnRead;
    redrawRelay(s);

    const wasViewing = viewing;
    viewing = !!s.viewing;
    document.documentElement.classList.toggle('viewing', viewing);
    el.home.hidden = viewing;
    el.stage.hidden = !viewing;
    el.stageTitle.textContent = viewing
      ? 'Terhubung ke ' + (s.viewName || formatId(s.viewId))
      : 'Terhubung';
    redrawEnc(el.viewEnc, viewing ? s.viewEnc : '', s.viewCode);
    if (viewing && !wasViewing) startFrames();
    else if (!viewing && wasViewing) stopFrames();
  }

  // A session's protection: sealed end to end with the code both sides
  // compare, or in clear, said plainly; nothing while not yet known.
  function redrawEnc(box, enc, code) {
    const on = enc === 'e2e';
    box.hidden = !enc;
    box.classList.toggle('on', on);
    box.classList.toggle('off', !on);
    box.replaceChildren();
    if (!enc) return;
    if (!on) {
      box.textContent = ENC_OFF;
      return;
    }
    const b = document.createElement('b');
    b.className = 'code';
    b.textContent = code || '';
    box.append(ENC_ON, b, '.', ENC_CHECK);
  }

  // The relay control: the setting (kept while typed in), which relay is
  // dialled and whether it answers, and the address a partner types when
  // this computer runs the relay itself.
  function redrawRelay(s) {
    if (document.activeElement !== el.relay) el.relay.value = s.relay || '';
    const addr = s.relayAddr || '';
    const which = s.relay ? 'Relay ' + addr : 'Relay bawaan ' + addr;
    el.relayState.textContent = which + (s.online ? ': tersambung.' : ': belum menjawab.');
    el.relayDot.className = 'dot ' + (s.online ? 'online' : 'wait');
    el.relayLan.hidden = !s.lan;
    el.relayLanAddr.textContent = s.lan || '';
  }

  // --- frames ---------------------------------------------------------------

  // The stage is a canvas that keeps the partner's screen: a whole frame is
  // drawn over all of it, an answer of pieces only where the screen changed
  // since the frame it holds.
  const PIECES = 'application/x-morvek-pieces';
  const stage = el.screen.getContext('2d', { alpha: false });

  function stopFrames() {
    if (frameCtl) {
      frameCtl.abort();
      frameCtl = null;
    }
    el.screen.width = 0;
    el.screen.height = 0;
    delete el.screen.dataset.ready;
    delete el.screen.dataset.seq;
    el.waiting.textContent = WAITING;
    el.waiting.hidden = false;
  }

  function startFrames() {
    stopFrames();
    frameCtl = new AbortController();
    frameLoop(frameCtl.signal);
  }

  // The pieces of an answer: where each lies in the frame, the part of it to
  // draw and its JPEG, from the X-Pieces list and the body; null when the
  // list does not describe the body.
  function piecesOf(list, body) {
    const pieces = [];
    let at = 0;
    for (const item of list ? list.split(';') : []) {
      // Plain decimal numbers only: Number() would also take "", " 5", "0x80"
      // or "96.0".
      const fields = item.split(',');
      if (fields.length !== 9 || !fields.every((f) => /^[0-9]{1,9}$/.test(f))) return null;
      const [cx, cy, cw, ch, dx, dy, dw, dh, n] = fields.map(Number);
      if (dx < cx || dy < cy || dx + dw > cx + cw || dy + dh > cy + ch || at + n > body.size) return null;
      pieces.push({ cx, cy, cw, ch, dx, dy, dw, dh, blob: body.slice(at, at + n, 'image/jpeg') });
      at += n;
    }
    return at === body.size ? pieces : null;
  }

  // Decodes the frame, or every piece, before drawing anything, so that the
  // stage changes at once and never shows half an update. True once drawn;
  // false when something did not decode or viewing ended first.
  async function draw(body, list, signal) {
    const pieces = list === null ? [{ blob: body }] : piecesOf(list, body);
    if (!pieces) return false;
    let pictures;
    try {
      pictures = await Promise.all(pieces.map((p) => createImageBitmap(p.blob)));
    } catch (e) {
      return false;
    }
    try {
      if (signal.aborted) return false;
      if (list === null) {
        const [whole] = pictures;
        if (el.screen.width !== whole.width || el.screen.height !== whole.height) {
          el.screen.width = whole.width;
          el.screen.height = whole.height;
        }
        stage.drawImage(whole, 0, 0);
        return true;
      }
      // A piece that is not of its crop's size would land out of place.
      if (pieces.some((p, i) => pictures[i].width !== p.cw || pictures[i].height !== p.ch)) return false;
      pieces.forEach((p, i) => {
        stage.drawImage(pictures[i], p.dx - p.cx, p.dy - p.cy, p.dw, p.dh, p.dx, p.dy, p.dw, p.dh);
      });
      return true;
    } finally {
      for (const picture of pictures) picture.close();
    }
  }

  // One frame request in flight at a time, for as long as viewing lasts.
  // `after` is the number of the newest frame taken; `holds` says the stage
  // shows exactly that frame, so that pieces may be drawn over it.
  async function frameLoop(signal) {
    let after = '0';
    let holds = false;
    let shown = false;
    const start = performance.now();
    while (!signal.aborted) {
      if (!shown && performance.now() - start > 8000) el.waiting.textContent = STILL_WAITING;
      let res;
      try {
        res = await fetch('/frame?after=' + after + (holds ? '&part=1' : ''), { signal, cache: 'no-store' });
      } catch (e) {
        if (signal.aborted) return;
        await sleep(400);
        continue;
      }
      if (signal.aborted) return;
      if (res.status === 204 || res.status === 408) {
        await sleep(200);
        continue;
      }
      if (!res.ok) {
        await sleep(500);
        continue;
      }
      const pieces = holds && res.headers.get('Content-Type') === PIECES;
      let body = null;
      try {
        body = await res.blob();
      } catch (e) {
        body = null;
      }
      if (signal.aborted) return;
      if (!body || (!pieces && body.size < 16)) {
        await sleep(200);
        continue;
      }
      const header = res.headers.get('X-Seq');
      const seq = header && /^[0-9]+$/.test(header) && /[1-9]/.test(header) ? header.replace(/^0+/, '') : null;
      const drawn = await draw(body, pieces ? res.headers.get('X-Pieces') || '' : null, signal);
      if (signal.aborted) return;
      if (!drawn) {
        // The stage keeps what it had. Pieces that did not draw: the newest
        // frame whole, at once; a frame that did not: the next one whole.
        if (pieces || !seq) after = '0';
        else after = seq;
        holds = false;
        continue;
      }
      if (seq) {
        after = seq;
        holds = true;
        el.screen.dataset.seq = seq;
      } else {
        // A frame without a number: whole frames from here on.
        holds = false;
      }
      el.screen.dataset.ready = '1';
      el.waiting.hidden = true;
      shown = true;
    }
  }

  // --- input ----------------------------------------------------------------

  // Input goes out one request at a time, in the order it happened, so that
  // a key's release never overtakes its press (the partner would take the
  // key as still held and swallow its next press). A move still waiting to
  // go is replaced by a newer one: only the latest position matters.
  function sendInput(event, droppable) {
    const last = inputQueue[inputQueue.length - 1];
    if (droppable && last && last.droppable) {
      last.event = event;
      return;
    }
    inputQueue.push({ event, droppable: !!droppable });
    if (!inputBusy) drainInput();
  }

  async function drainInput() {
    inputBusy = true;
    while (inputQueue.length) {
      const { event } = inputQueue.shift();
      try {
        await fetch('/api/input', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify(event),
        });
      } catch (e) {
        // The instance is going away; what follows fails the same way.
      }
    }
    inputBusy = false;
  }

  // The pointer's place on the partner's screen, each coordinate 0..1, or
  // null outside the shown picture (the bars of a letterboxed one included).
  function position(ev) {
    const iw = el.screen.width;
    const ih = el.screen.height;
    if (!iw || !ih) return null;
    const box = el.screen.getBoundingClientRect();
    const scale = Math.min(box.width / iw, box.height / ih);
    const w = iw * scale;
    const h = ih * scale;
    const px = ev.clientX - box.left - (box.width - w) / 2;
    const py = ev.clientY - box.top - (box.height - h) / 2;
    if (px < 0 || py < 0 || px > w || py > h) return null;
    return { x: px / w, y: py / h };
  }

  const buttonName = (n) => (n === 2 ? 'right' : n === 1 ? 'middle' : 'left');

  el.screen.addEventListener('contextmenu', (ev) => ev.preventDefault());
  el.screen.addEventListener('pointerdown', (ev) => {
    const pos = position(ev);
    if (!pos) return;
    lastPos = pos;
    try {
      el.screen.setPointerCapture(ev.pointerId);
    } catch (e) {
      // a pointer that is already gone
    }
    el.screen.focus();
    sendInput({ a: 'down', b: buttonName(ev.button), x: pos.x, y: pos.y });
  });
  el.screen.addEventListener('pointerup', (ev) => {
    const pos = position(ev) || lastPos;
    lastPos = pos;
    sendInput({ a: 'up', b: buttonName(ev.button), x: pos.x, y: pos.y });
  });
  el.screen.addEventListener('pointermove', (ev) => {
    const now = performance.now();
    if (now - lastMoveAt < 30) return;
    lastMoveAt = now;
    const pos = position(ev);
    if (!pos) return;
    lastPos = pos;
    sendInput({ a: 'move', x: pos.x, y: pos.y }, true);
  });
  el.screen.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    sendInput({ a: 'wheel', d: ev.deltaY > 0 ? -120 : 120 });
  }, { passive: false });

  function keyEvent(ev, down) {
    if (!viewing) return;
    if (ev.target instanceof Element && ev.target.closest('button, input, textarea')) return;
    ev.preventDefault();
    if (down && ev.repeat) return;
    const vk = KEYS.get(ev.code);
    if (vk === undefined) return;
    sendInput({ a: 'key', vk, down, ext: EXTENDED.has(ev.code) });
  }
  window.addEventListener('keydown', (ev) => keyEvent(ev, true));
  window.addEventListener('keyup', (ev) => keyEvent(ev, false));

  // --- actions --------------------------------------------------------------

  el.copyId.addEventListener('click', async () => {
    const digits = String((snap && snap.id) || '').replace(/\D/g, '');
    try {
      await navigator.clipboard.writeText(digits);
    } catch (e) {
      const area = document.createElement('textarea');
      area.value = digits;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      try {
        document.execCommand('copy');
      } catch (e2) {
        // nothing more to try
      }
      area.remove();
    }
    toast('ID disalin');
  });

  el.pw.addEventListener('blur', (ev) => {
    if (ev.relatedTarget === el.newPw) return;  // the generate click follows
    const text = el.pw.value.trim();
    if (!text || (snap && text === snap.password)) return;
    post('/api/password', { password: text }).catch((e) => toast(e.message));
  });
  el.newPw.addEventListener('click', () => {
    post('/api/password', { generate: true }).catch((e) => toast(e.message));
  });

  async function connect() {
    el.go.disabled = true;
    el.go.textContent = GO_PENDING;
    try {
      await post('/api/connect', { id: el.partner.value, password: el.partnerPw.value });
    } catch (e) {
      toast(e.message);
    } finally {
      el.go.disabled = false;
      el.go.textContent = GO;
    }
  }
  el.go.addEventListener('click', connect);
  for (const input of [el.partner, el.partnerPw]) {
    input.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      connect();
    });
  }

  async function saveRelay() {
    try {
      await post('/api/relay', { relay: el.relay.value.trim() });
      el.relay.blur();
      if (snap) redrawRelay(snap);
      toast('Server relay disimpan');
    } catch (e) {
      toast(e.message);
    }
  }
  el.saveRelay.addEventListener('click', saveRelay);
  el.relay.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter') return;
    ev.preventDefault();
    saveRelay();
  });

  el.hangup.addEventListener('click', () => {
    post('/api/disconnect', {}).catch(() => {});
  });
  const commands = [
    [el.kick, '/api/kick'], [el.allow, '/api/allow'], [el.deny, '/api/deny'],
    [el.goPlain, '/api/plain'], [el.plainKick, '/api/kick'],
  ];
  el.accessWarnOk.addEventListener('click', () => {
    accessWarnRead = true;
    el.accessWarn.hidden = true;
  });
  for (const [button, path] of commands) {
    button.addEventListener('click', () => {
      post(path, {}).catch((e) => toast(e.message));
    });
  }

  // --- state stream ---------------------------------------------------------

  const events = new EventSource('/events');
  events.onmessage = (ev) => {
    let data;
    try {
      data = JSON.parse(ev.data);
    } catch (e) {
      return;
    }
    if (!data || typeof data !== 'object') return;
    if (data.t === 'toast') {
      toast(data.msg);
      return;
    }
    snap = data;
    redraw();
  };
  // A lost connection is left to the browser, which reconnects by itself. A
  // stream refused outright (no access cookie: the page was not opened by
  // the program, or the program has restarted since) is not retried: the
  // page says where to open it instead.
  events.onerror = () => {
    if (events.readyState !== EventSource.CLOSED) return;
    el.locked.hidden = false;
    document.documentElement.classList.add('locked');
  };
})();
