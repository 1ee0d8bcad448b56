// The console page in headless Chromium: a dev-mode console on a demo scene,
// driven through its own page from the first profile to a sent reply.
//
// Environment:
//   QV_PROGRAM     the program to run with --serve (a dev-rules build)
//   QV_SOURCE_DIR  the source tree (for scripts/demo-scene)
//   QV_SCREENSHOT  where the screenshot of the page goes (default: the
//                  test's temporary folder, kept only on failure)
//   QV_KEEP        keep the temporary folder
//   QV_SHOTS       a folder for a screenshot of each state the test checks
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium or no driver).

'use strict';

const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const CHROMIUM = '/usr/bin/chromium';
const PORT = 8765;
const BASE = `http://localhost:${PORT}`;
const STEP_TIMEOUT_MS = 30000;

function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(77);
}

let chromium;
try {
  ({ chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core')));
} catch (e) {
  skip('playwright-core is not installed (run scripts/setup --tests)');
}
if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (run scripts/setup --tests)`);

// The console runs in the test's temporary folder: a relative QV_PROGRAM is
// taken from the caller's folder.
const program = process.env.QV_PROGRAM && path.resolve(process.env.QV_PROGRAM);
const sourceDir = process.env.QV_SOURCE_DIR || path.resolve(__dirname, '../../../..');
assert.ok(program && fs.existsSync(program), `QV_PROGRAM names no program: ${program}`);

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-browser-'));
const localAppData = path.join(root, 'local');
const dataDir = path.join(localAppData, 'Quorvale-dev');
const sceneDir = path.join(dataDir, 'scene');
const screenshot = process.env.QV_SCREENSHOT ? path.resolve(process.env.QV_SCREENSHOT) : path.join(root, 'console.png');

// The console's environment: a private data folder, dev mode, no
// administration server and no signing keys from the caller.
const env = { ...process.env, LOCALAPPDATA: localAppData, HOME: path.join(root, 'home'), QUORVALE_DEPLOY_MODE: 'dev' };
for (const name of ['QUORVALE_ADMIN_URL', 'QUORVALE_SIGNING_PRIVATE_KEY', 'QUORVALE_SIGNING_PUBLIC_KEY']) delete env[name];
fs.mkdirSync(env.HOME, { recursive: true });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, test, timeoutMs = STEP_TIMEOUT_MS, everyMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

// A plain request to the console (Host: localhost), outside the browser.
function request(method, urlPath, { token, body } = {}) {
  return new Promise((resolve, reject) => {
    const headers = { Host: `localhost:${PORT}` };
    if (token) headers['X-DEzav-Token'] = token;
    let data;
    if (body !== undefined) {
      data = Buffer.from(JSON.stringify(body));
      headers['Content-Type'] = 'application/json';
      headers['Content-Length'] = data.length;
    }
    const req = http.request({ host: 'localhost', port: PORT, method, path: urlPath, headers, timeout: 20000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    if (data) req.write(data);
    req.end();
  });
}

// The console process: started with --serve, its two start lines read.
function startConsole() {
  const child = spawn(program, ['--serve'], { cwd: root, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const state = { child, out: '', err: '', exited: null };
  child.stdout.on('data', (d) => { state.out += d.toString('utf8'); });
  child.stderr.on('data', (d) => { state.err += d.toString('utf8'); });
  // 'close' comes after the output streams have ended.
  child.on('close', (code, signal) => { state.exited = { code, signal }; });
  return state;
}

async function stopConsole(state, token) {
  if (!state || state.exited) return;
  if (token) {
    try { await request('POST', '/api/quit', { token }); } catch (e) { /* already going */ }
    try { await waitFor('the console to quit', () => state.exited, 10000); return; } catch (e) { /* fall through */ }
  }
  state.child.kill('SIGTERM');
  try { await waitFor('the console to end', () => state.exited, 10000); } catch (e) { state.child.kill('SIGKILL'); }
}

function readSent() {
  const file = path.join(sceneDir, 'sent.txt');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

function postChatLine(text) {
  fs.appendFileSync(path.join(sceneDir, 'chat.txt'), `${text}\n`);
}

function nowText() {
  const d = new Date();
  return `${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}:${String(d.getSeconds()).padStart(2, '0')}`;
}

async function main() {
  execFileSync('bash', [path.join(sourceDir, 'scripts', 'demo-scene'), sceneDir], { env, stdio: 'ignore' });

  let consoleState;
  let token;
  let context;
  let failed = false;
  try {
    // The port is fixed; on a shared machine another console may hold it
    // for a while, so a start that finds it taken is tried again.
    let lines;
    const giveUp = Date.now() + 120000;
    for (;;) {
      consoleState = startConsole();
      lines = await waitFor('the address and token lines', () => {
        if (consoleState.exited) return 'exited';
        const m = /local token \(header X-DEzav-Token\): (\S+)\n/.exec(consoleState.out);
        return m && consoleState.out;
      }, 60000);
      if (lines !== 'exited') break;
      if (!/port 8765 is in use/.test(consoleState.err) || Date.now() > giveUp) {
        throw new Error(`the console ended early: ${consoleState.out}${consoleState.err}`);
      }
      await sleep(2000);
    }
    assert.ok(lines.includes(`Quorvale local UI ${BASE}/\n`), lines);
    token = /local token \(header X-DEzav-Token\): (\S+)\n/.exec(lines)[1];
    await waitFor('the console to answer', async () => {
      try { return (await request('GET', '/api/status')).status === 200; } catch (e) { return false; }
    });

    const userDataDir = fs.mkdtempSync(path.join(root, 'chromium-'));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1280, height: 1000 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
    context.setDefaultTimeout(STEP_TIMEOUT_MS);
    const page = context.pages()[0] || await context.newPage();
    // Dialogs are dismissed unless a step says to accept the next one.
    const dialogs = { seen: [], accept: false };
    page.on('dialog', (d) => {
      dialogs.seen.push(d.message());
      (dialogs.accept ? d.accept() : d.dismiss()).catch(() => {});
      dialogs.accept = false;
    });
    // What the page itself reports as going wrong (refused requests are
    // answers, not errors, and are left out).
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(`uncaught: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error' && !/the server responded with a status of 400/.test(m.text())) {
        pageErrors.push(`console: ${m.text()} (${m.location().url})`);
      }
    });
    // The page's timers run on a clock the test can pause.
    await page.clock.install();

    await steps({ page, token, dialogs, consoleState, pageErrors });
  } catch (e) {
    failed = true;
    console.error(e && e.stack ? e.stack : e);
    if (consoleState) console.error(`console output:\n${consoleState.out}\n${consoleState.err}`);
  } finally {
    if (context) await context.close().catch(() => {});
    await stopConsole(consoleState, token);
    if (!failed && !process.env.QV_KEEP) fs.rmSync(root, { recursive: true, force: true });
    else console.error(`kept: ${root}`);
  }
  process.exit(failed ? 1 : 0);
}

// The text of an element once it is shown and no longer a busy mark (the
// texts that end in an ellipsis).
async function resultOf(page, id) {
  const el = page.locator(`#${id}`);
  await waitFor(`#${id} to show a result`, async () => {
    const t = (await el.textContent()) || '';
    return t !== '' && !t.endsWith('…');
  });
  return { text: await el.textContent(), error: await el.evaluate((e) => e.classList.contains('error')) };
}

async function click(page, id, resultId) {
  if (resultId) await page.locator(`#${resultId}`).evaluate((e) => { e.textContent = ''; });
  await page.locator(`#${id}`).click();
  if (!resultId) return null;
  return resultOf(page, resultId);
}

function expectOk(what, result) {
  assert.ok(!result.error, `${what} failed: ${result.text}`);
}

const shotsDir = process.env.QV_SHOTS ? path.resolve(process.env.QV_SHOTS) : null;

async function shot(page, name) {
  if (!shotsDir) return;
  fs.mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: true });
}

async function textOf(page, id) {
  return (await page.locator(`#${id}`).textContent()) || '';
}

// The buttons' enabled states, given as a table {id: enabled}; they follow
// the status poll, so they are waited for.
async function expectButtons(page, what, expected) {
  let actual;
  try {
    await waitFor(what, async () => {
      actual = {};
      for (const id of Object.keys(expected)) actual[id] = await page.locator(`#${id}`).isEnabled();
      return Object.keys(expected).every((id) => actual[id] === expected[id]);
    }, 5000);
  } catch (e) {
    assert.deepEqual(actual, expected, `buttons with ${what}`);
  }
}

// The selectors whose choices do not fit in them: each option's text
// against the room left of the selector's arrow.
async function clippedSelects(page) {
  return page.evaluate(() => {
    const ARROW = 20;
    const ctx = document.createElement('canvas').getContext('2d');
    const out = [];
    for (const sel of document.querySelectorAll('select')) {
      const cs = getComputedStyle(sel);
      ctx.font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
      const room = sel.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) - ARROW;
      for (const o of sel.options) {
        const need = ctx.measureText(o.text).width;
        if (need > room) out.push(`${sel.id}: "${o.text}" needs ${Math.ceil(need)} px, has ${Math.floor(room)} px`);
      }
    }
    return out;
  });
}

// Waits for the page to have asked for and received `count` more statuses.
async function statusPolls(page, count) {
  for (let i = 0; i < count; i++) {
    await page.waitForResponse((res) => res.url() === `${BASE}/api/status`);
  }
  await sleep(100);  // the last answer rendered
}

// The trader's path through the page.
async function steps({ page, token, dialogs, consoleState, pageErrors }) {
  // The page loads and carries its token.
  const response = await page.goto(`${BASE}/`);
  assert.equal(response.status(), 200);
  assert.ok((await page.content()).includes(token), 'the page carries the console token');

  // A message in the address is shown as text and runs no script.
  const evil = '<script>window.__qvInjected = 1; alert("x")</script><img src=x onerror="window.__qvInjected = 2">';
  await page.goto(`${BASE}/?msg=${encodeURIComponent(evil)}`);
  await page.waitForLoadState('load');
  await sleep(300);
  assert.equal(await page.evaluate(() => window.__qvInjected), undefined, 'no injected script ran');
  assert.deepEqual(dialogs.seen, []);
  assert.equal(await textOf(page, 'page-message'), evil, 'the message is shown as text');
  await page.goto(`${BASE}/`);

  // A new installation: before any click the page says that no profile is
  // applied and what comes first, and offers nothing that needs a profile.
  assert.ok(await page.locator('#first-step').isVisible(), 'the first step is shown');
  const firstStep = await textOf(page, 'first-step');
  assert.match(firstStep, /^No profile is applied yet\./);
  assert.match(firstStep, /"Submit for approval"/);
  assert.equal(await textOf(page, 'authorized-badge'), 'no profile applied');
  assert.match(await textOf(page, 'profile-applied-note'), /^Not applied/);
  await expectButtons(page, 'a new installation', {
    'btn-start': false, 'btn-stop': false, 'btn-calibrate': false, 'btn-save-write': false,
    'btn-test-read': false, 'btn-test-calc': false, 'btn-test-click': false,
    'btn-edit-policy': true, 'btn-submit': true, 'btn-quit': true,
  });
  // Without an administration server there is no approved profile to fetch.
  assert.equal(await page.locator('#btn-apply').isVisible(), false, 'Apply is not offered without an administration server');
  await shot(page, '1-new-installation');
  // At 1280 px every choice of every selector shows whole.
  assert.deepEqual(await clippedSelects(page), []);

  // A first profile: saved and applied (dev mode signs it locally).
  await page.locator('#btn-edit-policy').click();
  await page.locator('#f-profile_name').fill('desk 26-5');
  await page.locator('#f-mode').selectOption('2');
  await page.locator('#f-sent_after').selectOption('loop');
  await page.locator('#f-decision').selectOption('excel');
  await page.locator('#f-instrument').fill('26-5');
  await page.locator('#f-looking_for').selectOption('BID');
  await page.locator('#f-required_qty').fill('');
  await page.locator('#f-excel_workbook').fill('C:\\Users\\trader\\Documents\\demo_pnl.xlsx');
  await page.locator('#f-excel_sheet').fill('PnL');
  await page.locator('#f-yield_input_cell').fill('B2');
  await page.locator('#f-pnl_cell').fill('C2');
  await page.locator('#f-yield_prefix').fill('3');
  await page.locator('#f-threshold_op').selectOption('>=');
  await page.locator('#f-threshold').fill('0');
  let r = await click(page, 'btn-submit', 'action-result');
  expectOk('submit', r);
  assert.equal(r.text, 'Saved and applied (dev)');
  // Without an administration server the console signed it with its own key.
  assert.equal(await textOf(page, 'profile-applied-note'),
    "Applied: signed with this workstation's own key (dev mode, no administration server).");
  assert.equal(await page.locator('#first-step').isVisible(), false, 'no first step once a profile is applied');
  assert.equal(await textOf(page, 'authorized-badge'), 'desk 26-5');
  assert.equal(await textOf(page, 'status-profile-version'), '1');
  await expectButtons(page, 'an applied profile', {
    'btn-start': true, 'btn-stop': false, 'btn-calibrate': true, 'btn-save-write': true,
    'btn-test-read': true, 'btn-test-calc': true, 'btn-test-click': true,
  });
  await shot(page, '2-applied');

  // Calibration takes the scene's scripted click in the Notepad window:
  // (1250, 400) in [950, 80, 1550, 680]. The reminder to save it goes once
  // it is saved.
  r = await click(page, 'btn-calibrate', 'result-click');
  expectOk('calibration', r);
  assert.equal(r.text, 'Captured: save the sending settings to keep it.');
  assert.equal(await page.locator('#f-send_input_x').inputValue(), '0.5000');
  assert.equal(await page.locator('#f-send_input_y').inputValue(), '0.5333');
  r = await click(page, 'btn-save-write', 'action-result');
  expectOk('saving the click point', r);
  assert.equal(r.text, 'Saved');
  assert.equal(await textOf(page, 'result-click'), '', 'no reminder once the click point is saved');

  // The three setup tests.
  r = await click(page, 'btn-test-read', 'result-read');
  expectOk('test-read', r);
  assert.ok(r.text.includes('B은행 박과장 (9:02:40) : 26-6 15- 100억'), `test-read: ${r.text}`);
  r = await click(page, 'btn-test-calc', 'result-calc');
  expectOk('test-calc', r);
  console.log(`test-calc: ${r.text}`);
  r = await click(page, 'btn-test-click', 'result-click');
  expectOk('test-click', r);
  console.log(`test-click: ${r.text}`);

  // Start: while the watcher runs only Stop is offered for it.
  const sentBefore = readSent();
  r = await click(page, 'btn-start', 'action-result');
  expectOk('start', r);
  await waitFor('the watcher to watch', async () => (await textOf(page, 'status-state')) === 'WATCHING');
  await expectButtons(page, 'a running watcher', { 'btn-start': false, 'btn-stop': true });
  await shot(page, '3-watching');

  // A quote line in the chat gets a reply, and its history row comes with
  // the status that shows it rather than with a later round of the page's
  // timers: the page's clock stands still from here, but for one-second
  // steps until the status poll has brought the quote.
  const rowsBefore = await page.locator('#history-rows tr').count();
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  const quote = `C증권 이대리 (${nowText()}) : 26-5 12+`;
  postChatLine(quote);
  const reply = await waitFor('a reply in the scene', () => {
    const added = readSent().slice(sentBefore.length);
    return added.trim() !== '' && added;
  });
  console.log(`reply: ${reply.trim()}`);
  assert.match(reply, /^\S+\t26-5 12- ㅎㅈ\n$/, 'the reply, made from the default template');
  await waitFor('the status to show the quote', async () => {
    if ((await textOf(page, 'status-last-quote')) === '26-5 12+') return true;
    await page.clock.runFor(1000);
    await sleep(300);
    return false;
  }, STEP_TIMEOUT_MS, 0);
  await waitFor('the new history row', async () => (await page.locator('#history-rows tr').count()) > rowsBefore, 10000);
  await page.clock.resume();
  await shot(page, '4-reply');
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`screenshot: ${screenshot}`);

  // A refusal stays in the banner while nothing changes...
  r = await click(page, 'btn-submit', 'action-result');
  assert.deepEqual(r, { text: 'Stop watcher before changing profile', error: true });
  await statusPolls(page, 3);
  assert.equal(await textOf(page, 'action-result'), 'Stop watcher before changing profile');
  await shot(page, '5-refused');
  // ...and goes when the watcher's state moves on, here by a stop from
  // outside the page.
  const stopped = await request('POST', '/api/stop', { token });
  assert.equal(stopped.status, 200, stopped.text);
  await waitFor('the page to show the stop', async () => (await textOf(page, 'status-state')) === 'STOPPED');
  await waitFor('the refusal to go', async () => !(await page.locator('#action-result').isVisible()));
  await expectButtons(page, 'a stopped watcher', { 'btn-start': true, 'btn-stop': false });

  // A later success clears a refusal as well, wherever its own answer goes.
  await page.locator('#btn-edit-policy').click();
  await page.locator('#f-profile_name').fill(' ');
  r = await click(page, 'btn-submit', 'action-result');
  assert.deepEqual(r, { text: 'Profile_name is required', error: true });
  r = await click(page, 'btn-test-read', 'result-read');
  expectOk('test-read', r);
  assert.equal(await page.locator('#action-result').isVisible(), false, 'no refusal after a later success');

  // A second profile: the badge and the watcher panel show it, not the
  // start-up profile or the one the last run used.
  await page.locator('#f-profile_name').fill('desk 26-5 b');
  r = await click(page, 'btn-submit', 'action-result');
  expectOk('the second submit', r);
  await statusPolls(page, 2);
  assert.equal(await textOf(page, 'authorized-badge'), 'desk 26-5 b');
  assert.equal(await textOf(page, 'status-profile-version'), '2');
  await shot(page, '6-second-profile');

  assert.deepEqual(pageErrors, [], 'the page reported errors');

  // Quitting while a watcher runs asks first; dismissed, nothing ends.
  r = await click(page, 'btn-start', 'action-result');
  expectOk('the second start', r);
  await waitFor('the watcher to watch again', async () => (await textOf(page, 'status-state')) === 'WATCHING');
  await page.locator('#btn-quit').click();
  await waitFor('the question before quitting', () => dialogs.seen.length === 1);
  assert.match(dialogs.seen[0], /watcher is running/);
  await statusPolls(page, 2);
  assert.equal(consoleState.exited, null, 'the console runs on');
  assert.equal(await textOf(page, 'status-state'), 'WATCHING');
  // Accepted: the console ends and stops the watcher on its way out.
  dialogs.accept = true;
  await page.locator('#btn-quit').click();
  await waitFor('the second question', () => dialogs.seen.length === 2);
  await waitFor('the quit answer', async () => (await textOf(page, 'action-result')) === 'Quitting');
  await waitFor('the console to end', () => consoleState.exited);
  assert.equal(consoleState.exited.code, 0);
  const status = JSON.parse(fs.readFileSync(path.join(dataDir, 'runtime_status.json'), 'utf8'));
  assert.equal(status.state, 'STOPPED');
  await shot(page, '7-quit');
  assert.deepEqual(pageErrors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e)), [], 'the page reported errors');
}

main();
