// The page's tests: the site served cross-origin isolated, driven in headless Chromium with
// puppeteer-core. Each case runs in a browser context of its own (its own Web Locks, so each
// page is copy 1 unless the case opens more).
//
//   node web_test.mjs --site DIR --sim r9-sim-stdio --flash-check r9-flash-check --out DIR
//                     --modules DIR [--bench]
//
// --modules: the folder whose node_modules holds puppeteer-core (installed by ./test web).
//
// --only TEXT: only the cases whose name holds TEXT.
// --bench: no tests; times an update with ?simulate=scale=1 in the page instead.
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const args = {};
for (let i = 2; i < process.argv.length; ++i) {
  const a = process.argv[i];
  if (a === '--bench') args.bench = true;
  else args[a.replace(/^--/, '')] = process.argv[++i];
}
const puppeteer = createRequire(path.join(path.resolve(args.modules), 'package.json'))('puppeteer-core');
const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const out = path.resolve(args.out);
fs.mkdirSync(path.join(out, 'screenshots'), { recursive: true });

const COMPLETED = 'Version update completed.';
const LONG = 300000;  // a bound for what a loaded machine may take, never a wait of its own

// --- The server -------------------------------------------------------------------------------

// The site's server (tools/web_server.py) on a free port, or on the given one; extra: its keys.
function startServer(site = args.site, { port = 0, extra = [] } = {}) {
  const server = spawn('python3', [path.join(root, 'tools/web_server.py'), site, '--port', String(port), ...extra],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', (url) => resolve({ server, url }));
    server.once('exit', (code) => reject(new Error('the server ended with ' + code)));
  });
}

async function stopServer(server) {
  if (server.exitCode !== null || server.signalCode !== null) return;
  const ended = new Promise((resolve) => server.once('exit', resolve));
  server.kill();
  await ended;
}

// --- The simulated device behind fake Web MIDI ports ---------------------------------------------

// Injected before the page's scripts: navigator.requestMIDIAccess answers with one port pair
// "KORVEN R9" whose bytes go to the test (r9TestSend) and come back through r9TestDeliver
// ('ports': the same pair, its bytes going nowhere); 'none' gives no ports, 'refuse' refuses as
// a user who says no, 'unsupported' as a computer without a MIDI system, 'absent' is a browser
// without Web MIDI.
function fakeMidi(mode) {
  if (mode === 'absent') {
    navigator.requestMIDIAccess = undefined;
    return;
  }
  navigator.requestMIDIAccess = async function (options) {
    if (!options || !options.sysex) throw new DOMException('SysEx not asked for', 'NotSupportedError');
    if (mode === 'refuse') throw new DOMException('Permission denied by the user.', 'NotAllowedError');
    if (mode === 'unsupported') throw new DOMException('Platform dependent initialization failed.', 'NotSupportedError');
    const inputs = new Map();
    const outputs = new Map();
    if (mode === 'sim' || mode === 'ports') {
      const common = { name: 'KORVEN R9', manufacturer: '', state: 'connected', connection: 'closed',
                       open: async function () { this.connection = 'open'; return this; },
                       close: async function () { this.connection = 'closed'; return this; } };
      const input = Object.assign({ id: 'fake-in', type: 'input', onmidimessage: null }, common);
      const output = Object.assign({ id: 'fake-out', type: 'output' }, common);
      // A test sets r9TestRefuseSend to have the browser refuse a message, as it does for a
      // port whose device was unplugged: send throws.
      output.send = function (data) {
        if (window.r9TestRefuseSend && window.r9TestRefuseSend(data))
          throw new DOMException('the port is not connected', 'InvalidStateError');
        if (mode === 'sim') window.r9TestSend(Array.from(data, (b) => b.toString(16).padStart(2, '0')).join(' '));
      };
      window.r9TestDeliver = function (hex) {
        const data = new Uint8Array(hex.split(' ').map((h) => parseInt(h, 16)));
        if (input.onmidimessage) input.onmidimessage({ data: data });
      };
      inputs.set(input.id, input);
      outputs.set(output.id, output);
    }
    // Ports that come and go: a test adds one pair or marks it disconnected.
    window.r9TestPlug = function (name, connected) {
      const state = connected ? 'connected' : 'disconnected';
      for (const [map, type] of [[inputs, 'input'], [outputs, 'output']]) {
        const id = 'plugged-' + type + '-' + name;
        if (!map.has(id)) map.set(id, { id, name, type, state, open: async () => {}, close: async () => {} });
        map.get(id).state = state;
      }
    };
    return { sysexEnabled: true, inputs: inputs, outputs: outputs, onstatechange: null };
  };
}

// Injected before the page's scripts: a screen wake lock that grants ('grant') or refuses
// ('refuse') every request, or none at all ('none'). window.r9TestWake counts the requests and
// the locks held; r9TestHideAndShow hides the page and shows it again, and the lock goes with
// the hiding, as the browser does it.
function stubWakeLock(mode) {
  const state = { requests: 0, held: 0, visible: true };
  const sentinels = [];
  window.r9TestWake = state;
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (state.visible ? 'visible' : 'hidden') });
  window.r9TestHideAndShow = async () => {
    state.visible = false;
    for (const s of sentinels) await s.release();
    document.dispatchEvent(new Event('visibilitychange'));
    state.visible = true;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  if (mode === 'none') {
    delete Navigator.prototype.wakeLock;
    return;
  }
  const wakeLock = {
    request: async (type) => {
      ++state.requests;
      if (type !== 'screen') throw new TypeError('not a wake lock type: ' + type);
      if (mode === 'refuse') throw new DOMException('Wake Lock permission request denied', 'NotAllowedError');
      const sentinel = new EventTarget();
      sentinel.type = type;
      sentinel.released = false;
      sentinel.release = async () => {
        if (sentinel.released) return;
        sentinel.released = true;
        --state.held;
        sentinel.dispatchEvent(new Event('release'));
      };
      ++state.held;
      sentinels.push(sentinel);
      return sentinel;
    },
  };
  Object.defineProperty(Navigator.prototype, 'wakeLock', { configurable: true, get: () => wakeLock });
}

// r9-sim-stdio bridged to the page: host frames to its input, its answers into the page, in order.
function bridgeDevice(page, simulation) {
  const device = spawn(args.sim, [simulation], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  device.stderr.on('data', (d) => { errors += d; });
  let chain = Promise.resolve();
  createInterface({ input: device.stdout }).on('line', (line) => {
    chain = chain.then(() => page.evaluate((hex) => window.r9TestDeliver(hex), line)).catch(() => {});
  });
  const ended = new Promise((resolve) => device.once('exit', (code) => resolve(code)));
  return {
    send: (hex) => { device.stdin.write(hex + '\n'); },
    // Ends the device (its flash file is written then); its exit code: 0 when the host kept the protocol.
    end: async () => { device.stdin.end(); const code = await ended; return { code, errors }; },
    kill: () => device.kill(),
  };
}

// --- The browser -------------------------------------------------------------------------------

async function launch() {
  const profile = path.join(out, 'chromium-profile');
  fs.rmSync(profile, { recursive: true, force: true });
  return puppeteer.launch({
    executablePath: process.env.R9_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run', '--user-data-dir=' + profile],
  });
}

async function openPage(context, url, midi, before) {
  const page = await context.newPage();
  page.r9Log = [];
  page.on('console', (m) => page.r9Log.push(m.text()));
  page.on('pageerror', (e) => page.r9Log.push('page error: ' + e.message));
  // A touch screen too (a later change of that would reload the page).
  await page.setViewport({ width: 1024, height: 768, hasTouch: true });
  await page.evaluateOnNewDocument(fakeMidi, midi);
  if (before) await before(page);
  await page.goto(url);
  await page.waitForFunction(() => window.R9Page && R9Page.isStarted(), { timeout: LONG });
  return page;
}

const value = (page, id) => page.$eval(`#window [data-id="${id}"]`, (e) => e.value);
const options = (page, id) => page.$eval(`#window [data-id="${id}"]`, (e) => [...e.options].map((o) => o.text));

async function waitStatus(page, text) {
  await page.waitForFunction((t) => document.querySelector('#window [data-id="1003"]').value === t ||
                                    document.querySelector('[role$="dialog"]'), { timeout: LONG }, text);
  const box = await openBox(page);
  if (box) throw new Error('a box came instead of "' + text + '": ' + box.caption + ': ' + box.text);
}

// The open box, if any: its caption and its text.
function openBox(page) {
  return page.evaluate(() => {
    const box = document.querySelector('[role$="dialog"]');
    if (!box) return null;
    return { caption: box.querySelector('.box-caption').textContent, text: box.querySelector('.text, .client').textContent,
             count: document.querySelectorAll('[role$="dialog"]').length };
  });
}

async function waitBox(page) {
  await page.waitForSelector('[role$="dialog"]', { timeout: LONG });
  return openBox(page);
}

function expect(condition, what) {
  if (!condition) throw new Error(what);
}

// --- The cases -----------------------------------------------------------------------------------

const cases = [];
const test = (name, body) => cases.push({ name, body });

test('simulated device: a whole update in the page', async ({ context, url }) => {
  const page = await openPage(context, url + '?simulate=', 'none');
  for (const id of [1000, 1001, 1002, 1003, 1006, 1004, 1007, 1, 2])
    expect(await page.$(`#window [data-id="${id}"]`), 'no control with data-id ' + id);
  expect((await options(page, 1000)).includes('KORVEN R9'), 'the simulated device is not listed');
  // A tap works as a click.
  await page.tap('#window [data-id="1"]');
  await waitStatus(page, COMPLETED);
  expect(await value(page, 1006) === '12/12', 'step counter: ' + await value(page, 1006));
  // After an update only the lists, Rescan Device and Exit are enabled. The worker enables the
  // five, then disables the two commands again, each a call of its own: wait for the end state.
  const enabledIds = () => [...document.querySelectorAll('#window button, #window select')]
    .filter((c) => !c.disabled).map((c) => c.dataset.id).sort().join(',');
  await page.waitForFunction(`(${enabledIds})() === '1000,1001,1004,2'`, { timeout: 30000 }).catch(() => {});
  const enabled = await page.evaluate(enabledIds);
  expect(enabled === '1000,1001,1004,2', 'enabled after the update: ' + enabled);
  await page.screenshot({ path: path.join(out, 'screenshots', 'updated.png') });
});

// The fonts Chromium drew a node's own text with: [family, glyphs].
async function fontsOf(page, selector) {
  const session = await page.createCDPSession();
  try {
    await session.send('DOM.enable');
    await session.send('CSS.enable');
    const { root } = await session.send('DOM.getDocument');
    const { nodeId } = await session.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await session.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts.map((f) => [f.familyName, f.glyphCount]);
  } finally {
    await session.detach();
  }
}

test('layout: the nine controls inside the window and apart, desktop, 200% zoom and phone; the fonts', async ({ context, url }) => {
  const page = await openPage(context, url + '?simulate=', 'none');
  // 200% zoom halves the viewport in CSS pixels; 390x844 is a phone held upright.
  for (const [width, height] of [[1024, 768], [512, 384], [390, 844]]) {
    await page.setViewport({ width, height, hasTouch: true });
    const rects = await page.$$eval('#window [data-id]', (cs) => cs.filter((c) => c.dataset.id !== '1005').map((c) => {
      const r = c.getBoundingClientRect();
      return { id: c.dataset.id, l: r.left, t: r.top, r: r.right, b: r.bottom };
    }));
    expect(rects.length === 9, 'controls: ' + rects.length);
    for (const a of rects) {
      expect(a.l >= 0 && a.t >= 0 && a.r <= width && a.b <= height, `${a.id} outside ${width}x${height}`);
      expect(a.r - a.l >= 20 && a.b - a.t >= 8, `${a.id} too small at ${width}x${height}`);
      for (const b of rects)
        if (a.id < b.id) expect(a.r <= b.l || b.r <= a.l || a.b <= b.t || b.b <= a.t, `${a.id} overlaps ${b.id} at ${width}x${height}`);
    }
    // Top to bottom as in the template: the lists, Rescan Device, step and status, the bar, the commands.
    const top = Object.fromEntries(rects.map((r) => [r.id, r.t]));
    const order = ['1000', '1001', '1004', '1003', '1002', '1'];
    for (let i = 1; i < order.length; ++i)
      expect(top[order[i - 1]] < top[order[i]], `${order[i - 1]} not above ${order[i]} at ${width}x${height}`);
    // Every text fits its control.
    const cut = await page.$$eval('#window button, #window label', (cs) => cs.filter((c) => c.scrollWidth > c.clientWidth + 1)
      .map((c) => c.textContent));
    expect(cut.length === 0, `texts cut at ${width}x${height}: ${cut}`);
    if (width !== 512) await page.screenshot({ path: path.join(out, 'screenshots', `page-${width}x${height}.png`) });
  }
  // Help: the user guide's section on the page, shipped with the site.
  const help = await page.$eval('#help-link', (a) => fetch(a.href).then((r) => (r.ok ? r.text() : 'HTTP ' + r.status)));
  expect(help.includes('<h1 id="page-the-updater-in-a-browser">') && help.includes('Hosting'), 'help: ' + help.slice(0, 200));
  // Latin text in a proportional UI font, a Japanese font only for Japanese characters.
  const ipa = (f) => /^IPA/.test(f[0]);
  for (const selector of ['#window [data-id="1"]', '#window [data-id="1007"]', 'label[for="midi-in"]', '#window-title']) {
    const fonts = await fontsOf(page, selector);
    expect(fonts.length && !fonts.some(ipa), `${selector} drawn with ${JSON.stringify(fonts)}`);
  }
  await page.evaluate(() => {
    const span = document.createElement('span');
    span.id = 'mixed';
    span.textContent = 'USB オーディオ デバイス';
    document.getElementById('window-title').after(span);
  });
  const mixed = await fontsOf(page, '#mixed');
  expect(mixed.some(ipa) && mixed.some((f) => !ipa(f) && f[1] >= 4), 'mixed text drawn with ' + JSON.stringify(mixed));
});

test('a held Enter starts nothing; the About box from its link offers the log, outcome last', async ({ context, url }) => {
  const page = await openPage(context, url, 'none');
  // The log's writes wait until the About box asks for the log: the run has ended by then, its
  // outcome line still to be written.
  await page.evaluate(() => Module._r9_web_test_hold_log());
  await page.click('#window [data-id="1"]');  // no ports: the output does not open
  const box = await waitBox(page);
  expect(box.caption === 'Error' && box.text === "Can't open MIDI Out device.", 'box: ' + JSON.stringify(box));
  await page.screenshot({ path: path.join(out, 'screenshots', 'error.png') });
  await page.keyboard.down('Enter');  // closes the box: OK has the focus
  await page.waitForFunction(() => !document.querySelector('[role$="dialog"]'), { timeout: LONG });
  // Once the box is closed the status line says what to do next, not the step the run broke off in.
  await waitStatus(page, "Select the device's ports in both lists (Rescan Device reads them again), close other " +
                         'programs that use them, then try again.');
  await page.keyboard.down('Enter');  // the same key held: a repeat, on "Execute" again
  await page.keyboard.up('Enter');
  // The page hands actions over in order: a box of Execute would come before the About box.
  await page.click('#about-link');
  const about = await waitBox(page);
  expect(about.caption === 'About KORVEN R9 Updater' && about.count === 1, 'after the repeat: ' + JSON.stringify(about));
  const save = await page.$eval('[role$="dialog"] .save', (e) => ({ text: e.textContent, link: e.querySelector('a')?.download }));
  expect(save.link && /-execute\.log$/.test(save.link), 'Save log: ' + JSON.stringify(save));
  await page.screenshot({ path: path.join(out, 'screenshots', 'about.png') });
  const log = await page.$eval('[role$="dialog"] .save a', (a) => fetch(a.href).then((r) => r.text()));
  expect(log.includes("Can't open MIDI Out device."), 'the log does not hold the box');
  expect(/\n# [0-9.]+ outcome 2 Can't open MIDI Out device\.\n$/.test(log), 'the log ends without its outcome: ' + log);
  // Each opening makes the log's object URL afresh and closing the box gives it back.
  const urls = [];
  for (let opening = 0; opening < 2; ++opening) {
    if (opening) {
      await page.click('#about-link');
      await waitBox(page);
    }
    urls.push(await page.$eval('[role$="dialog"] .save a', (a) => a.href));
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('[role$="dialog"]'), { timeout: LONG });
    const after = await page.evaluate((href) => fetch(href).then(() => 'alive', () => 'revoked'), urls[opening]);
    expect(after === 'revoked', `opening ${opening + 1}: the log's URL is ${after} after the box closed`);
  }
  expect(urls[0] !== urls[1], 'the second opening reused the first URL');
});

test('Exit ends the updater and the page says so; a refused ?simulate= ends it too', async ({ context, url }) => {
  const page = await openPage(context, url + '?simulate=', 'none');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#ended:not([hidden])', { timeout: LONG });
  expect(await page.$eval('#window [data-id="1"]', (b) => b.disabled), 'Execute still enabled after Exit');
  const refused = await openPage(context, url + '?simulate=flash=kept.bin', 'none');
  expect(await refused.$eval('#window [data-id="1"]', (b) => b.disabled), 'the page with flash= did not end');
});

test('closing the tab during an update asks first; Exit then ends the update', async ({ context, url }) => {
  const page = await openPage(context, url + '?simulate=scale=1', 'none');
  await page.click('#window [data-id="1"]');
  await page.waitForFunction(() => R9Page.running(), { timeout: LONG });
  const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); }));
  await page.close({ runBeforeUnload: true });
  expect(await asked === 'beforeunload', 'no question before the tab closed');
  expect(!page.isClosed(), 'the tab closed although the question was dismissed');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#ended:not([hidden])', { timeout: LONG });
  expect(!(await openBox(page)), 'a box after Exit during the update');
});

test('wake lock: the screen is kept on during an update, asked for again when the page is shown, let go at Exit', async ({ context, url }) => {
  const page = await openPage(context, url + '?simulate=scale=1', 'none', (p) => p.evaluateOnNewDocument(stubWakeLock, 'grant'));
  expect(await page.evaluate(() => r9TestWake.requests) === 0, 'a wake lock before the update');
  await page.click('#window [data-id="1"]');
  await page.waitForFunction(() => r9TestWake.held === 1, { timeout: LONG });
  await page.evaluate(() => r9TestHideAndShow());
  await page.waitForFunction(() => r9TestWake.requests === 2 && r9TestWake.held === 1, { timeout: LONG });
  expect(await page.evaluate(() => R9Page.running()), 'the update ended');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#ended:not([hidden])', { timeout: LONG });
  await page.waitForFunction(() => r9TestWake.held === 0, { timeout: LONG });
  expect(await page.$eval('#awake', (n) => n.hidden), 'the note tells of a wake lock that was held');
});

test('wake lock granted, refused or missing: the update completes, the lock is let go, a refusal is told', async ({ context, url }) => {
  const cases = [
    { mode: 'grant', requests: 1, note: '' },
    { mode: 'refuse', requests: 1, note: 'NotAllowedError' },
    { mode: 'none', requests: 0, note: 'no screen wake lock' },
  ];
  for (const c of cases) {
    const page = await openPage(context, url + '?simulate=', 'none', (p) => p.evaluateOnNewDocument(stubWakeLock, c.mode));
    await page.click('#window [data-id="1"]');
    await waitStatus(page, COMPLETED);
    await page.waitForFunction(() => r9TestWake.held === 0, { timeout: LONG });
    const requests = await page.evaluate(() => r9TestWake.requests);
    expect(requests === c.requests, c.mode + ': ' + requests + ' requests');
    const note = await page.$eval('#awake', (n) => (n.hidden ? '' : n.textContent));
    expect(c.note ? note.includes(c.note) : note === '', c.mode + ': note "' + note + '"');
    if (c.mode === 'refuse') await page.screenshot({ path: path.join(out, 'screenshots', 'wake-lock-refused.png') });
    await page.close();
  }
});

test('Rescan Device lists the ports that came and drops those that went', async ({ context, url }) => {
  const page = await openPage(context, url, 'none');
  expect((await options(page, 1001)).length === 0, 'ports before any came');
  const rescanUntil = async (want) => {
    await page.click('#window [data-id="1004"]');
    await page.waitForFunction((w) => [...document.querySelectorAll('#window select')].map((s) =>
      [...s.options].map((o) => o.text).join()).join(' / ') === w, { timeout: LONG }, want);
  };
  await page.evaluate(() => window.r9TestPlug('KORVEN R9', true));
  await rescanUntil('KORVEN R9 / KORVEN R9');
  expect(await page.$eval('#window [data-id="1000"]', (s) => s.selectedIndex) === 0, 'the device is not preselected');
  await page.evaluate(() => window.r9TestPlug('KORVEN R9', false));
  await rescanUntil(' / ');
});

test('a second tab is copy 2 and preselects "KORVEN R9 (2)"', async ({ context, url }) => {
  const first = await openPage(context, url + '?simulate=', 'none');
  const second = await openPage(context, url + '?simulate=', 'none');
  expect(await first.title() === 'KORVEN R9 System v1.10 Updater', 'first title: ' + await first.title());
  expect(await second.title() === 'KORVEN R9 System v1.10 Updater (2)', 'second title: ' + await second.title());
  const selected = await second.$eval('#window [data-id="1001"]', (s) => s.selectedIndex >= 0 && s.options[s.selectedIndex].text);
  expect(selected === 'KORVEN R9 (2)', 'copy 2 preselects ' + selected);
});

test('with the locks of twenty copies held, a page shows the twenty-copies box and ends', async ({ context, url }) => {
  // Another document of the site holds the twenty locks, as twenty tabs would.
  const holder = await context.newPage();
  await holder.goto(url + 'r9-icon.png');
  await holder.evaluate(async () => {
    const names = ['KORVEN R9 System v1.10 Updater'];
    for (let n = 2; n <= 20; ++n) names.push('KORVEN R9 System v1.10 Updater (' + n + ')');
    await Promise.all(names.map((name) => new Promise((held) =>
      navigator.locks.request(name, () => { held(); return new Promise(() => {}); }))));
  });
  const page = await context.newPage();
  await page.evaluateOnNewDocument(fakeMidi, 'none');
  await page.goto(url);
  const box = await waitBox(page);
  expect(box.caption === 'Error' && box.text === 'It is forbidden to launch more than 20 instance of this application.',
         'box: ' + JSON.stringify(box));
  await page.click('[role$="dialog"] button');
  await page.waitForSelector('#ended:not([hidden])', { timeout: LONG });
});

test('the notes under the dialog are true in every state', async ({ context, url }) => {
  // [address, fake MIDI, what the problem note holds ('' for none), the ended note shown]
  const rows = [
    ['?simulate=', 'refuse', '', false],
    ['?simulate=', 'unsupported', '', false],
    ['', 'refuse', "open the browser's site settings for this page", false],
    ['', 'unsupported', 'This computer or browser offers no MIDI system (NotSupportedError: Platform dependent ' +
     'initialization failed), so the port lists stay empty', false],
    ['', 'absent', 'offers no MIDI system', false],
    ['', 'ports', '', false],
    ['?simulate=bogus=1', 'none', "?simulate=bogus=1, which the page cannot use: unknown key 'bogus'. Correct the " +
     'part after ?simulate= in the address bar', false],
    ['?simulate=flash=kept.bin', 'none', 'flash= is refused', false],
  ];
  for (const [query, midi, want, endedShown] of rows) {
    const page = await openPage(context, url + query, midi);
    const notes = await page.evaluate(() => ({
      problem: document.getElementById('problem').hidden ? '' : document.getElementById('problem').textContent,
      ended: !document.getElementById('ended').hidden }));
    const row = `${query || '(no query)'} with ${midi}: `;
    expect(want ? notes.problem.includes(want) : notes.problem === '', row + 'problem note: ' + notes.problem);
    expect(!/\.\./.test(notes.problem), row + 'a double full stop: ' + notes.problem);
    expect(notes.ended === endedShown, row + 'ended note shown: ' + notes.ended);
    if (query === '?simulate=') expect((await options(page, 1000)).includes('KORVEN R9'), row + 'no simulated device');
    if (midi === 'refuse' && !query)
      expect((await options(page, 1000)).length === 0 && (await options(page, 1001)).length === 0, row + 'lists not empty');
    await page.close();
  }
});

test('Web MIDI to the simulator: version check, update, flash equals the images', async ({ context, url }) => {
  const flash = path.join(out, 'flash.bin');
  fs.rmSync(flash, { force: true });
  let device;
  const page = await openPage(context, url, 'sim', async (p) => {
    device = bridgeDevice(p, 'flash=' + flash + ',system=old');
    await p.exposeFunction('r9TestSend', (hex) => device.send(hex));
  });
  try {
    expect((await options(page, 1000)).join() === 'KORVEN R9', 'MIDI IN: ' + await options(page, 1000));
    await page.click('#window [data-id="1007"]');
    const report = await waitBox(page);
    expect(report.caption === 'Version Information' && /SYSTEM/.test(report.text) && /1\.09/.test(report.text),
           'report: ' + JSON.stringify(report));
    await page.screenshot({ path: path.join(out, 'screenshots', 'report.png') });
    await page.click('[role$="dialog"] button');
    await page.waitForFunction(() => !document.querySelector('#window [data-id="1"]').disabled, { timeout: LONG });
    await page.click('#window [data-id="1"]');
    await waitStatus(page, COMPLETED);
  } finally {
    const { code, errors } = await device.end();
    expect(code === 0, 'the device recorded violations: ' + errors);
  }
  const check = spawnSync(args['flash-check'], [flash], { encoding: 'utf8' });
  expect(check.status === 0, 'flash check: ' + check.stdout + check.stderr);
});

test('an Identity Request or a Read request the browser refuses: "Can\'t open MIDI Out device."', async ({ context, url }) => {
  // The first request of an update, and the read-back's first Read request (a device unplugged
  // while the update ran): each is told at once as the port it is, not as a time-out later.
  const cases = [
    { what: 'the Identity Request', refuse: () => true },
    { what: 'a Read request of the read-back',
      refuse: () => document.querySelector('#window [data-id="1003"]').value === 'Verifying flash memory.' },
  ];
  for (const c of cases) {
    let device;
    const page = await openPage(context, url, 'sim', async (p) => {
      device = bridgeDevice(p, 'system=old');
      await p.exposeFunction('r9TestSend', (hex) => device.send(hex));
      await p.evaluateOnNewDocument(`window.r9TestRefuseSend = ${c.refuse}`);
    });
    try {
      await page.click('#window [data-id="1"]');
      const box = await waitBox(page);
      expect(box.caption === 'Error' && box.text === "Can't open MIDI Out device.", c.what + ': ' + JSON.stringify(box));
    } finally {
      await device.end();
      await page.close();
    }
  }
});

test('Web MIDI to a silent device: the time-out box', async ({ context, url }) => {
  let device;
  const page = await openPage(context, url, 'sim', async (p) => {
    device = bridgeDevice(p, 'silent-after=1');
    await p.exposeFunction('r9TestSend', (hex) => device.send(hex));
  });
  try {
    await page.click('#window [data-id="1"]');
    const box = await waitBox(page);  // the identification waits its 30 s
    expect(box.caption === 'Error' && box.text === 'Time out error(1)', 'box: ' + JSON.stringify(box));
  } finally {
    await device.end();
  }
});

test('the server: the headers or none, no folder listed, a taken port told in one line', async ({ url }) => {
  const site = path.join(out, 'server-site');
  fs.rmSync(site, { recursive: true, force: true });
  fs.mkdirSync(path.join(site, 'folder'), { recursive: true });
  fs.writeFileSync(path.join(site, 'index.html'), '<!DOCTYPE html><title>t</title>');
  fs.writeFileSync(path.join(site, 'folder', 'secret-name.txt'), 'x');
  for (const extra of [[], ['--no-headers']]) {
    const { server, url: at } = await startServer(site, { extra });
    try {
      const page = await fetch(at);
      const headers = page.headers.get('cross-origin-opener-policy') + ' ' + page.headers.get('cross-origin-embedder-policy');
      const want = extra.length ? 'null null' : 'same-origin require-corp';
      expect(headers === want, `${extra}: headers ${headers}`);
      const folder = await fetch(at + 'folder/');
      const body = await folder.text();
      expect(folder.status === 404 && !body.includes('secret-name'), `${extra}: folder/ answered ${folder.status}: ${body}`);
    } finally {
      await stopServer(server);
    }
  }
  // The page's own server holds its port: a second one on it says so, without a traceback.
  const port = new URL(url).port;
  const second = spawnSync('python3', [path.join(root, 'tools/web_server.py'), args.site, '--port', port],
                           { encoding: 'utf8', timeout: LONG });
  expect(second.status === 1 && /Port \d+ on 127\.0\.0\.1 is taken/.test(second.stderr) &&
         !/Traceback/.test(second.stderr) && second.stderr.trim().split('\n').length === 1,
         'a taken port: ' + second.status + ' ' + second.stderr);
});

test('screen readers and keyboards: live status, progress value, named controls, every control by keys', async ({ context, url }) => {
  const page = await openPage(context, url + '?simulate=boot=old,system=old,preset=old,submcu=old', 'none');
  // Tab walks the caption's links and the template's tab stops in order, each with a visible focus.
  const walk = [];
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  for (let i = 0; i < 10; ++i) {
    await page.keyboard.press('Tab');
    walk.push(await page.evaluate(() => {
      const e = document.activeElement;
      const style = getComputedStyle(e);
      return { id: e.dataset.id || e.id, visible: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 };
    }));
  }
  const ids = walk.map((w) => w.id).join(',');
  expect(ids === 'help-link,about-link,1,2,1000,1001,1003,1004,1006,1007', 'tab order: ' + ids);
  const unseen = walk.filter((w) => !w.visible).map((w) => w.id);
  expect(unseen.length === 0, 'no visible focus on ' + unseen);
  // Space on the focused "Version Check": the report box takes the focus; Enter closes it and the
  // focus comes back to the button once it is enabled again.
  await page.keyboard.press('Space');
  const report = await waitBox(page);
  expect(report.caption === 'Version Information', 'box: ' + JSON.stringify(report));
  const inBox = await page.evaluate(() => document.activeElement.closest('[role="alertdialog"]') !== null);
  expect(inBox, 'the focus is not in the box');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement && document.activeElement.dataset.id === '1007', { timeout: LONG });
  // The update by keys: Shift+Tab back over the tab stops to "Execute", then Enter.
  await page.keyboard.down('Shift');
  for (let i = 0; i < 7; ++i) await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  const onExecute = await page.evaluate(() => document.activeElement.dataset.id);
  expect(onExecute === '1', 'Shift+Tab seven times from Version Check reached ' + onExecute);
  await page.keyboard.press('Enter');
  await waitStatus(page, COMPLETED);
  const nodes = [];
  const collect = (n) => { nodes.push(n); (n.children || []).forEach(collect); };
  collect(await page.accessibility.snapshot({ interestingOnly: false }));
  const find = (role, name) => nodes.find((n) => n.role === role && n.name === name);
  const named = [['combobox', 'MIDI IN'], ['combobox', 'MIDI OUT'], ['progressbar', 'Progress'], ['status', 'Status'],
                 ['button', 'Rescan Device'], ['textbox', 'Step'], ['button', 'Version Check'], ['button', 'Execute'],
                 ['button', 'Exit']];
  const missing = named.filter(([role, name]) => !find(role, name));
  expect(missing.length === 0, 'not in the accessibility tree: ' + JSON.stringify(missing));
  const status = find('status', 'Status');
  const statusText = [];
  const texts = (n) => { if (n.role === 'StaticText') statusText.push(n.name); (n.children || []).forEach(texts); };
  texts(status);
  expect(statusText.join('') === COMPLETED, 'the status node reads ' + JSON.stringify(statusText));
  const live = await page.$eval('#window [data-id="1003"]', (e) => e.getAttribute('aria-live'));
  expect(live === 'polite', 'the status line is live: ' + live);
  const bar = find('progressbar', 'Progress');
  const barText = await page.$eval('#window [data-id="1002"]', (e) => e.getAttribute('aria-valuetext'));
  expect(bar.value === bar.valuemax && bar.valuemax > 0 && barText === '100%',
         'progress bar: ' + JSON.stringify(bar) + ', its text ' + barText);
});

// A copy of the site served without headers, as a static host serves it.
async function copySite(name) {
  const site = path.join(out, name);
  fs.rmSync(site, { recursive: true, force: true });
  fs.cpSync(args.site, site, { recursive: true });
  return site;
}

test('without headers: the service worker isolates the page, which updates, installs, runs offline and takes a new build', async ({ context, url, browser }) => {
  // A host that sends the headers: isolated at once, no reload.
  const direct = await openPage(context, url + '?simulate=', 'none');
  const first = await direct.evaluate(() => [crossOriginIsolated, performance.getEntriesByType('navigation')[0].type]);
  expect(first.join() === 'true,navigate', 'with the headers: ' + first);
  await direct.close();

  const site = await copySite('site-without-headers');
  let { server, url: at } = await startServer(site, { extra: ['--no-headers'] });
  const port = new URL(at).port;
  // The browser's own profile: an incognito context is never installable.
  const own = browser.defaultBrowserContext();
  try {
    // A window without service workers, and one whose worker never takes the page over: the page
    // says what is missing, after one reload at most.
    const withoutWorker = () => Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });
    const idleWorker = () => Object.defineProperty(Navigator.prototype, 'serviceWorker', {
      get: () => ({ register: async () => ({}), ready: Promise.resolve({}) }) });
    for (const [fake, want, navigation] of [[withoutWorker, 'this window offers the page none', 'navigate'],
                                            [idleWorker, 'A forced reload bypasses it', 'reload']]) {
      const page = await openPage(context, at, 'ports', (p) => p.evaluateOnNewDocument(fake));
      const seen = await page.evaluate(() => ({
        problem: document.getElementById('problem').textContent, ended: !document.getElementById('ended').hidden,
        navigation: performance.getEntriesByType('navigation')[0].type, isolated: crossOriginIsolated }));
      expect(seen.problem.includes(want) && !seen.ended && seen.navigation === navigation && !seen.isolated,
             'without a working service worker: ' + JSON.stringify(seen));
      await page.close();
    }
    const page = await openPage(own, at + '?simulate=', 'none');
    const state = await page.evaluate(() => ({ isolated: crossOriginIsolated, controlled: !!navigator.serviceWorker.controller,
                                              navigation: performance.getEntriesByType('navigation')[0].type }));
    expect(state.isolated && state.controlled && state.navigation === 'reload', 'after the reload: ' + JSON.stringify(state));
    await page.click('#window [data-id="1"]');
    await waitStatus(page, COMPLETED);
    // Installable: Chromium finds nothing missing.
    const session = await page.createCDPSession();
    const { installabilityErrors } = await session.send('Page.getInstallabilityErrors');
    await session.detach();
    expect(installabilityErrors.length === 0, 'installability: ' + JSON.stringify(installabilityErrors));
    await page.close();
    // Offline: the server gone, the page starts from the cache and lists the fake ports.
    await stopServer(server);
    const startsOffline = async (what) => {
      const offline = await openPage(own, at, 'ports');
      const lists = await options(offline, 1000);
      const problem = await offline.$eval('#problem', (p) => (p.hidden ? '' : p.textContent));
      const isolated = await offline.evaluate(() => crossOriginIsolated);
      expect(lists.join() === 'KORVEN R9' && !problem && isolated, `${what}: lists ${lists}, problem ${problem}`);
      return offline;
    };
    await (await startsOffline('offline')).close();
    // A new build on the host: shown on the next visit, and its worker replaces the cached build.
    const sw = path.join(site, 'sw.js');
    const old = fs.readFileSync(sw, 'utf8').match(/const BUILD = '([^']*)'/)[1];
    fs.writeFileSync(sw, fs.readFileSync(sw, 'utf8').replace(`const BUILD = '${old}'`, "const BUILD = 'next-build'"));
    const index = path.join(site, 'index.html');
    fs.writeFileSync(index, fs.readFileSync(index, 'utf8').replace('<head>', '<head>\n<meta name="r9-build" content="next">'));
    ({ server } = await startServer(site, { port, extra: ['--no-headers'] }));
    const next = await openPage(own, at, 'ports');
    expect(await next.$('meta[name="r9-build"]'), 'the next visit shows the old build');
    await next.waitForFunction(async () => (await caches.keys()).join() === 'r9-updater-next-build', { timeout: LONG });
    await next.close();
    await stopServer(server);
    const last = await startsOffline('offline after the new build');
    expect(await last.$('meta[name="r9-build"]'), 'offline, the old build starts');
  } finally {
    await stopServer(server);
    for (const p of await own.pages()) if (p.url().startsWith(at)) await p.close();
  }
});

// --- Run ---------------------------------------------------------------------------------------

const { server, url } = await startServer();
const browser = await launch();
let passed = 0;
let failed = 0;
try {
  if (args.bench) {
    const context = await browser.createBrowserContext();
    const page = await openPage(context, url + '?simulate=scale=1', 'none');
    const start = Date.now();
    await page.click('#window [data-id="1"]');
    await waitStatus(page, COMPLETED);
    console.log('update in the page, ?simulate=scale=1: ' + ((Date.now() - start) / 1000).toFixed(2) + ' s');
  } else {
    for (const c of cases.filter((c) => !args.only || c.name.includes(args.only))) {
      const context = await browser.createBrowserContext();
      const started = Date.now();
      try {
        await c.body({ context, url, browser });
        ++passed;
        console.log(`ok   ${c.name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
      } catch (e) {
        ++failed;
        console.log(`FAIL ${c.name}: ${e.message}`);
        for (const p of await context.pages()) for (const line of p.r9Log || []) console.log('     | ' + line);
      } finally {
        await context.close();
      }
    }
    console.log(`${passed} passed, ${failed} failed`);
  }
} finally {
  await browser.close();
  server.kill();
}
process.exit(failed ? 1 : 0);
