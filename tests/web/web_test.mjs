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

function startServer() {
  const server = spawn('python3', [path.join(root, 'tools/web_server.py'), args.site, '--port', '0'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    createInterface({ input: server.stdout }).once('line', (url) => resolve({ server, url }));
    server.once('exit', (code) => reject(new Error('the server ended with ' + code)));
  });
}

// --- The simulated device behind fake Web MIDI ports ---------------------------------------------

// Injected before the page's scripts: navigator.requestMIDIAccess answers with one port pair
// "KORVEN R9" whose bytes go to the test (r9TestSend) and come back through r9TestDeliver;
// 'none' gives no ports, 'refuse' refuses as a user who says no.
function fakeMidi(mode) {
  navigator.requestMIDIAccess = async function (options) {
    if (!options || !options.sysex) throw new DOMException('SysEx not asked for', 'NotSupportedError');
    if (mode === 'refuse') throw new DOMException('Permission denied by the user', 'NotAllowedError');
    const inputs = new Map();
    const outputs = new Map();
    if (mode === 'sim') {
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
        window.r9TestSend(Array.from(data, (b) => b.toString(16).padStart(2, '0')).join(' '));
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
                                    document.querySelector('[role="dialog"]'), { timeout: LONG }, text);
  const box = await openBox(page);
  if (box) throw new Error('a box came instead of "' + text + '": ' + box.caption + ': ' + box.text);
}

// The open box, if any: its caption and its text.
function openBox(page) {
  return page.evaluate(() => {
    const box = document.querySelector('[role="dialog"]');
    if (!box) return null;
    return { caption: box.querySelector('.box-caption').textContent, text: box.querySelector('.text, .client').textContent,
             count: document.querySelectorAll('[role="dialog"]').length };
  });
}

async function waitBox(page) {
  await page.waitForSelector('[role="dialog"]', { timeout: LONG });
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

test('layout: the nine controls inside the viewport, apart, at 100% and 200% zoom', async ({ context, url }) => {
  const page = await openPage(context, url + '?simulate=', 'none');
  // 200% zoom halves the viewport in CSS pixels.
  for (const [width, height] of [[1024, 768], [512, 384]]) {
    await page.setViewport({ width, height, hasTouch: true });
    const rects = await page.$$eval('#window [data-id]', (cs) => cs.filter((c) => c.dataset.id !== '1005').map((c) => {
      const r = c.getBoundingClientRect();
      return { id: c.dataset.id, l: r.left, t: r.top, r: r.right, b: r.bottom };
    }));
    expect(rects.length === 9, 'controls: ' + rects.length);
    for (const a of rects) {
      expect(a.l >= 0 && a.t >= 0 && a.r <= width && a.b <= height, `${a.id} outside ${width}x${height}`);
      for (const b of rects)
        if (a.id < b.id) expect(a.r <= b.l || b.r <= a.l || a.b <= b.t || b.b <= a.t, `${a.id} overlaps ${b.id}`);
    }
  }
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
  await page.waitForFunction(() => !document.querySelector('[role="dialog"]'), { timeout: LONG });
  await page.keyboard.down('Enter');  // the same key held: a repeat, on "Execute" again
  await page.keyboard.up('Enter');
  // The page hands actions over in order: a box of Execute would come before the About box.
  await page.click('#about-link');
  const about = await waitBox(page);
  expect(about.caption === 'About KORVEN R9 Updater' && about.count === 1, 'after the repeat: ' + JSON.stringify(about));
  const save = await page.$eval('[role="dialog"] .save', (e) => ({ text: e.textContent, link: e.querySelector('a')?.download }));
  expect(save.link && /-execute\.log$/.test(save.link), 'Save log: ' + JSON.stringify(save));
  await page.screenshot({ path: path.join(out, 'screenshots', 'about.png') });
  const log = await page.$eval('[role="dialog"] .save a', (a) => fetch(a.href).then((r) => r.text()));
  expect(log.includes("Can't open MIDI Out device."), 'the log does not hold the box');
  expect(/\n# [0-9.]+ outcome 2 Can't open MIDI Out device\.\n$/.test(log), 'the log ends without its outcome: ' + log);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('[role="dialog"]'), { timeout: LONG });
});

test('Exit ends the updater and the page says so; flash= is refused', async ({ context, url }) => {
  const page = await openPage(context, url + '?simulate=', 'none');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#ended:not([hidden])', { timeout: LONG });
  expect(await page.$eval('#window [data-id="1"]', (b) => b.disabled), 'Execute still enabled after Exit');
  const refused = await openPage(context, url + '?simulate=flash=kept.bin', 'none');
  expect(await refused.$eval('#ended', (e) => !e.hidden), 'the page with flash= did not end');
  const problem = await refused.$eval('#problem', (p) => p.textContent);
  expect(problem.includes('flash='), 'problem line: ' + problem);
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
  await page.click('[role="dialog"] button');
  await page.waitForSelector('#ended:not([hidden])', { timeout: LONG });
});

test('refused MIDI permission is told in the page', async ({ context, url }) => {
  const page = await openPage(context, url, 'refuse');
  const problem = await page.$eval('#problem', (p) => (p.hidden ? '' : p.textContent));
  expect(problem.includes('NotAllowedError'), 'problem line: ' + problem);
  expect((await options(page, 1000)).length === 0 && (await options(page, 1001)).length === 0, 'lists not empty');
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
    await page.click('[role="dialog"] button');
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
        await c.body({ context, url });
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
