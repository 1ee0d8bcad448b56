// The console page in headless Chromium: a dev-mode console on a demo scene,
// driven through its own page from the first profile to a sent reply, then
// stopped and started again under the open page (Ctrl+C, "Quit console", a
// new token).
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

// Starts the console and waits for its two start lines and its first
// answer. The port is fixed; on a shared machine another console may hold
// it for a while, so a start that finds it taken is tried again.
async function launchConsole() {
  const giveUp = Date.now() + 120000;
  for (;;) {
    const state = startConsole();
    const lines = await waitFor('the address and token lines', () => {
      if (state.exited) return 'exited';
      const m = /local token \(header X-DEzav-Token\): (\S+)\n/.exec(state.out);
      return m && state.out;
    }, 60000);
    if (lines === 'exited') {
      if (!/port 8765 is in use/.test(state.err) || Date.now() > giveUp) {
        throw new Error(`the console ended early: ${state.out}${state.err}`);
      }
      await sleep(2000);
      continue;
    }
    assert.ok(lines.includes(`Quorvale local UI ${BASE}/\n`), lines);
    const token = /local token \(header X-DEzav-Token\): (\S+)\n/.exec(lines)[1];
    await waitFor('the console to answer', async () => {
      try { return (await request('GET', '/api/status')).status === 200; } catch (e) { return false; }
    });
    return { state, token };
  }
}

async function main() {
  execFileSync('bash', [path.join(sourceDir, 'scripts', 'demo-scene'), sceneDir], { env, stdio: 'ignore' });

  // The console of the moment (it is stopped and started again) and its token.
  const running = { state: null, token: null };
  let context;
  let failed = false;
  try {
    Object.assign(running, await launchConsole());

    const userDataDir = fs.mkdtempSync(path.join(root, 'chromium-'));
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1280, height: 800 },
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
      if (m.type() === 'error' && !/the server responded with a status of (400|503)/.test(m.text())) {
        pageErrors.push(`console: ${m.text()} (${m.location().url})`);
      }
    });
    // The page's timers run on a clock the test can pause.
    await page.clock.install();

    // What the page asks of the console and what Chromium reports as
    // failed, counted for the time the console is away.
    const traffic = { status: 0, failedLoads: 0 };
    page.on('request', (req) => { if (req.url() === `${BASE}/api/status`) traffic.status++; });
    page.on('console', (m) => { if (m.type() === 'error' && /ERR_CONNECTION_REFUSED/.test(m.text())) traffic.failedLoads++; });

    await steps({ page, running, dialogs, pageErrors, traffic });
  } catch (e) {
    failed = true;
    console.error(e && e.stack ? e.stack : e);
    if (running.state) console.error(`console output:\n${running.state.out}\n${running.state.err}`);
  } finally {
    if (context) await context.close().catch(() => {});
    await stopConsole(running.state, running.token);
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

// The whole page, or with `window` only what the window shows.
async function shot(page, name, { window = false } = {}) {
  if (!shotsDir) return;
  fs.mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: !window });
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

// Scrolls the page so that the element's lower edge sits just above the
// window's.
async function scrollToBottomOf(page, id) {
  await page.locator(`#${id}`).evaluate((e) => {
    window.scrollBy(0, e.getBoundingClientRect().bottom - window.innerHeight + 2);
  });
}

// Whether the whole element lies inside the window (what a person sees
// without scrolling).
async function inView(page, id) {
  return page.locator(`#${id}`).evaluate((e) => {
    const r = e.getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
  });
}

// With the page's clock paused: moves it on a second at a time, giving the
// page real time between steps to finish what the timers started.
async function runPageClock(page, ms) {
  for (let t = 0; t < ms; t += 1000) {
    await page.clock.runFor(1000);
    await sleep(100);
  }
}
async function waitOnPageClock(what, page, test) {
  return waitFor(what, async () => {
    if (await test()) return true;
    await runPageClock(page, 1000);
    return false;
  }, STEP_TIMEOUT_MS * 2, 0);
}

// Every button that asks something of the console.
const CONSOLE_BUTTONS = ['btn-start', 'btn-stop', 'btn-quit', 'btn-submit', 'btn-save', 'btn-save-read',
  'btn-save-calc', 'btn-save-write', 'btn-test-read', 'btn-test-calc', 'btn-test-click', 'btn-calibrate',
  'btn-workbooks'];
const allButtons = (enabled) => Object.fromEntries(CONSOLE_BUTTONS.map((id) => [id, enabled]));

// The page while the console is away: it says so once, in plain words,
// shows no watcher fact as current and offers nothing that needs the
// console.
async function expectConsoleAway(page, what) {
  const AWAY = /Start it again with "bash scripts\/run"; this page takes it up by itself\.$/;
  let noteText;
  try {
    await waitFor(`the page to see ${what}`, async () => {
      noteText = await page.locator('#console-note').isVisible() && await textOf(page, 'console-note-text');
      return AWAY.test(noteText);
    }, 10000);
  } catch (e) {
    assert.fail(`${what}: the note says ${JSON.stringify(noteText)}`);
  }
  const body = await page.evaluate(() => document.body.innerText);
  assert.equal(body.split('bash scripts/run').length - 1, 1, `said once: ${body}`);
  assert.doesNotMatch(body, /Failed to fetch|started pid=|unreachable/);
  assert.equal(await textOf(page, 'status-state'), '—');
  assert.equal(await textOf(page, 'status-watcher-pid'), '');
  assert.equal(await textOf(page, 'status-heartbeat'), '');
  await expectButtons(page, what, allButtons(false));
  assert.equal(await page.locator('#btn-start').getAttribute('title'), 'The console is not running');
  assert.equal(await page.locator('#btn-reload').isVisible(), false);
  // Nothing can be typed that the console could not take, and no answer of
  // the console that is gone stays on screen.
  assert.equal(await page.locator('#btn-edit-policy').isEnabled(), false, `${what}: "Edit for submission" is offered`);
  const editable = await page.evaluate(() => Array.from(document.querySelectorAll('input, select'))
    .filter((e) => !e.matches(':disabled') && !e.readOnly).map((e) => e.id));
  assert.deepEqual(editable, [], `${what}: fields that take typing`);
  const answers = await page.evaluate(() => Array.from(document.querySelectorAll('output.result'))
    .filter((e) => e.id !== 'result-control' && e.textContent !== '').map((e) => `${e.id}: ${e.textContent}`));
  assert.deepEqual(answers, [], `${what}: answers still shown`);
}

// The page once the console answers again with the same token: its normal
// state, taken up by itself.
async function expectConsoleBack(page, what) {
  await waitOnPageClock(`the page to take up ${what}`, page, async () =>
    !(await page.locator('#console-note').isVisible()) && (await textOf(page, 'status-state')) === 'STOPPED');
  await expectButtons(page, what, { ...allButtons(true), 'btn-stop': false });
  assert.equal(await page.locator('#btn-start').getAttribute('title'), '');
  assert.equal(await page.locator('#status-panel').evaluate((e) => e.classList.contains('offline')), false);
  const body = await page.evaluate(() => document.body.innerText);
  assert.doesNotMatch(body, /bash scripts\/run|did not answer|Quitting/);
}

async function policyLook(page) {
  return {
    lock: await textOf(page, 'policy-lock'),
    button: await textOf(page, 'btn-edit-policy'),
    nameEnabled: await page.locator('#f-profile_name').isEnabled(),
  };
}
const LOCKED = { lock: 'locked', button: 'Edit for submission', nameEnabled: false };
const EDITING = { lock: 'editing for submission', button: 'Cancel editing', nameEnabled: true };

async function isMarked(page, field) {
  return page.locator(`#f-${field}`).evaluate((e) => e.classList.contains('invalid') && e.getAttribute('aria-invalid') === 'true');
}

// KPI records appended to the audit trail as the watcher writes them, with
// timestamps a second apart after `from`; one line is made and copied.
function appendKpiRecords(count, from) {
  const base = {
    event_id: '00000000-0000-4000-8000-000000000000', timestamp: '', event: 'STATUS',
    event_detail: 'Message Sent: 26-5 12- 5억 매도',
    detail: { mode: 2, last_quote: '26-5 12+', last_output: 950.5, threshold: 0, decision: 'excel',
      level_lo: '', level_hi: '', level_range: false, level_op: '', looking_for: 'BID', total_ms: 1234.5 },
    name: 'desk 26-5', engine_version: '0.7.0',
  };
  const line = JSON.stringify(base);
  const lines = [];
  for (let i = 0; i < count; i++) {
    const t = new Date(from.getTime() + i * 1000);
    const stamp = `${t.getFullYear()}-${String(t.getMonth() + 1).padStart(2, '0')}-${String(t.getDate()).padStart(2, '0')}` +
      `T${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}:${String(t.getSeconds()).padStart(2, '0')}`;
    lines.push(line.replace('"timestamp":""', `"timestamp":"${stamp}"`)
      .replace('0000-4000-8000-000000000000', `0000-4000-8000-${String(i).padStart(12, '0')}`));
  }
  fs.appendFileSync(path.join(dataDir, 'audit.jsonl'), `${lines.join('\n')}\n`);
  return lines.length;
}

// A long history: the page draws one page of rows, pages through the rest,
// keeps one request for it in flight, and an idle refresh downloads nothing
// when the console marks its answer with an ETag.
async function longHistory(page, running) {
  const RECORDS = 20000;
  // Away from the page first, so that no answer of the console is cut.
  await page.goto('about:blank');
  await stopConsole(running.state, running.token);
  appendKpiRecords(RECORDS, new Date(2030, 0, 2, 8, 0, 0));
  const newest = '2030-01-02 13:33:19';   // 08:00:00 + 19 999 s
  Object.assign(running, await launchConsole());

  const answers = [];
  let inFlight = 0, mostInFlight = 0;
  const isHistory = (req) => req.url() === `${BASE}/api/history`;
  const onRequest = (req) => { if (isHistory(req)) mostInFlight = Math.max(mostInFlight, ++inFlight); };
  const onDone = (req) => { if (isHistory(req)) inFlight--; };
  const onResponse = async (res) => {
    if (!isHistory(res.request())) return;
    const entry = { status: res.status(), etag: res.headers().etag, bytes: null };
    answers.push(entry);
    try { entry.bytes = (await res.body()).length; } catch (e) { entry.bytes = 0; }
  };
  page.on('request', onRequest);
  page.on('requestfinished', onDone);
  page.on('requestfailed', onDone);
  page.on('response', onResponse);
  try {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
    await page.goto(`${BASE}/`);
    await waitOnPageClock('the long history', page, async () =>
      /of 2\d{4}, newest first$/.test(await textOf(page, 'history-range')));
    const total = Number(/of (\d+)/.exec(await textOf(page, 'history-range'))[1]);
    assert.ok(total >= RECORDS, `rows: ${total}`);
    const rows = await page.locator('#history-rows tr').count();
    assert.ok(rows > 0 && rows <= 50, `rows drawn: ${rows}`);
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    assert.ok(nodes < 2000, `DOM elements with ${total} rows: ${nodes}`);
    assert.equal(await page.locator('#history-rows tr:first-child td:first-child').textContent(), newest);
    await page.locator('#btn-history-older').click();
    assert.equal(await textOf(page, 'history-range'), `Rows 51–100 of ${total}, newest first`);
    assert.equal(await page.locator('#history-rows tr').count(), 50);
    await page.locator('#btn-history-newest').click();
    assert.equal(await page.locator('#history-rows tr:first-child td:first-child').textContent(), newest);

    // An idle minute: the page asks again, and with an ETag gets no body.
    await waitFor('the first history answer', () => answers.length >= 1 && answers[0].bytes !== null);
    const first = answers.length;
    await runPageClock(page, 65000);
    await waitFor('the idle refreshes to end', () => inFlight === 0 && answers.every((a) => a.bytes !== null));
    const idle = answers.slice(first);
    assert.ok(idle.length >= 1 && idle.length <= 3, `history requests in an idle minute: ${idle.length}`);
    if (answers[0].etag) {
      assert.deepEqual(idle.map((a) => [a.status, a.bytes]), idle.map(() => [304, 0]), 'idle refreshes download no body');
    } else {
      console.log(`the console sends no ETag: idle refreshes downloaded ${idle.map((a) => a.bytes).join(', ')} bytes`);
    }
    assert.ok(mostInFlight <= 1, `history requests in flight at once: ${mostInFlight}`);
    assert.equal(await textOf(page, 'history-note'), '');

    // A refresh that fails says so and keeps the table; the next one that
    // works takes the note away.
    await page.route(`${BASE}/api/history`, (route) => route.fulfill({ status: 503, body: 'Service Unavailable' }));
    await waitOnPageClock('the note of a failed refresh', page, async () => (await textOf(page, 'history-note')) !== '');
    assert.match(await textOf(page, 'history-note'),
      /^The history could not be read again: Service Unavailable; the table shows it as of \d+:\d\d:\d\d\.$/);
    assert.equal(await page.locator('#history-rows tr').count(), rows);
    await page.unroute(`${BASE}/api/history`);
    await waitOnPageClock('the note to go', page, async () => (await textOf(page, 'history-note')) === '');
    await page.clock.resume();
  } finally {
    page.off('request', onRequest);
    page.off('requestfinished', onDone);
    page.off('requestfailed', onDone);
    page.off('response', onResponse);
  }
}

// The trader's path through the page.
async function steps({ page, running, dialogs, pageErrors, traffic }) {
  const token = running.token;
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
  // The policy fields say that they are locked, and the button what it does.
  assert.deepEqual(await policyLook(page), LOCKED);
  await shot(page, '1-new-installation');
  // At 1280 px every choice of every selector shows whole.
  assert.deepEqual(await clippedSelects(page), []);

  // A first profile: saved and applied (dev mode signs it locally).
  await page.locator('#btn-edit-policy').click();
  assert.deepEqual(await policyLook(page), EDITING);
  await page.locator('#f-profile_name').fill('desk 26-5');
  await page.locator('#f-mode').selectOption('2');
  // The send window title shown is the one the chosen mode will use.
  assert.equal(await page.locator('#f-send_chat_title').inputValue(), '메모장', 'mode 2 sends to Notepad');
  await page.locator('#f-sent_after').selectOption('loop');
  await page.locator('#f-decision').selectOption('excel');
  await shot(page, '2-editing');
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
  let r = await click(page, 'btn-submit', 'result-profile');
  expectOk('submit', r);
  assert.equal(r.text, 'Saved and applied (dev)');
  assert.ok(await inView(page, 'result-profile'), 'the answer shows beside Submit');
  assert.deepEqual(await policyLook(page), LOCKED, 'a submitted profile locks its fields again');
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
  await shot(page, '3-applied');
  // Under the Excel decision the watcher panel shows the P&L and the
  // threshold, not the level rule.
  assert.equal(await page.locator('#status-last-pnl').isVisible(), true);
  assert.equal(await page.locator('#status-threshold').isVisible(), true);
  assert.equal(await page.locator('#status-level-rule').isVisible(), false);
  assert.equal(await page.locator('#status-last-level').isVisible(), false);

  // Calibration takes the scene's scripted click in the Notepad window:
  // (1250, 400) in [950, 80, 1550, 680]. The reminder to save it goes once
  // it is saved, and the save answers beside its button, in view at 800 px.
  r = await click(page, 'btn-calibrate', 'result-click');
  expectOk('calibration', r);
  assert.equal(r.text, 'Captured: save the sending settings to keep it.');
  assert.equal(await page.locator('#f-send_input_x').inputValue(), '0.5000');
  assert.equal(await page.locator('#f-send_input_y').inputValue(), '0.5333');
  r = await click(page, 'btn-save-write', 'result-click');
  expectOk('saving the click point', r);
  assert.equal(r.text, 'Saved');
  assert.ok(await inView(page, 'result-click'), 'the answer to "Save sending" is in view');

  // A refused save answers beside its button and marks the field it names;
  // editing the field takes the mark away.
  await page.locator('#f-threshold').fill('abc');
  r = await click(page, 'btn-save-calc', 'result-calc');
  assert.deepEqual(r, { text: 'Threshold must be numeric', error: true });
  assert.ok(await inView(page, 'result-calc'), 'the refusal of "Save calculation" is in view');
  assert.ok(await isMarked(page, 'threshold'), 'the threshold is marked');
  assert.equal(await isMarked(page, 'yield_prefix'), false);
  await shot(page, '4-refused-field', { window: true });
  await page.locator('#f-threshold').fill('0');
  assert.equal(await isMarked(page, 'threshold'), false, 'no mark once the field is edited');
  r = await click(page, 'btn-save', 'result-save');
  expectOk('saving all settings', r);
  assert.equal(r.text, 'Saved');
  assert.ok(await inView(page, 'result-save'), 'the answer to "Save all settings" is in view');
  assert.equal(await textOf(page, 'result-calc'), '', 'a later success takes the refusal away');

  // A refusal of a field far from the button that asked brings the field
  // into the window and focuses it (in a window as low as a laptop's with
  // the browser's bars); a field named by its key gets its label beside
  // the console's text.
  await page.setViewportSize({ width: 1280, height: 450 });
  await page.locator('#f-instrument').fill('26/5');
  await scrollToBottomOf(page, 'btn-save');
  assert.equal(await inView(page, 'f-instrument'), false, 'the instrument starts out of view');
  r = await click(page, 'btn-save', 'result-save');
  assert.deepEqual(r, { text: "Instrument must contain only digits and '-'", error: true });
  assert.ok(await isMarked(page, 'instrument'), 'the instrument is marked');
  assert.ok(await inView(page, 'f-instrument'), 'the refused field is brought into view');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'f-instrument');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('#f-instrument').fill('26-5');
  await page.locator('#f-excel_workbook').fill('demo_pnl.xlsx');
  r = await click(page, 'btn-save-calc', 'result-calc');
  assert.deepEqual(r, { text: 'Excel_workbook must be a FullName path, not a bare Name (Workbook)', error: true });
  assert.ok(await isMarked(page, 'excel_workbook'));
  await page.locator('#f-excel_workbook').fill('C:\\Users\\trader\\Documents\\demo_pnl.xlsx');
  assert.equal(await isMarked(page, 'excel_workbook'), false);

  // The three setup tests. The first is pressed at the window's lower edge:
  // its answer, below the button, is brought into view.
  await page.setViewportSize({ width: 1280, height: 450 });
  await scrollToBottomOf(page, 'btn-test-read');
  assert.equal(await inView(page, 'result-read'), false, 'the answer starts out of view');
  r = await click(page, 'btn-test-read', 'result-read');
  expectOk('test-read', r);
  assert.ok(await inView(page, 'result-read'), 'the answer to "Test reading" is brought into view');
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.ok(r.text.includes('B은행 박과장 (9:02:40) : 26-6 15- 100억'), `test-read: ${r.text}`);
  r = await click(page, 'btn-test-calc', 'result-calc');
  expectOk('test-calc', r);
  console.log(`test-calc: ${r.text}`);
  r = await click(page, 'btn-test-click', 'result-click');
  expectOk('test-click', r);
  console.log(`test-click: ${r.text}`);

  // Start: while the watcher runs only Stop is offered for it.
  const sentBefore = readSent();
  r = await click(page, 'btn-start', 'result-control');
  expectOk('start', r);
  assert.match(r.text, /^started pid=\d+/);
  await waitFor('the watcher to watch', async () => (await textOf(page, 'status-state')) === 'WATCHING');
  // Nothing that the console refuses while a watcher runs is offered, and
  // each such button says why.
  await expectButtons(page, 'a running watcher', {
    'btn-start': false, 'btn-stop': true, 'btn-submit': false, 'btn-save': false, 'btn-save-read': false,
    'btn-save-calc': false, 'btn-save-write': false, 'btn-test-read': false, 'btn-test-calc': false,
    'btn-test-click': false, 'btn-calibrate': false, 'btn-workbooks': true, 'btn-quit': true,
  });
  assert.equal(await page.locator('#btn-start').getAttribute('title'), 'The watcher is running');
  assert.equal(await page.locator('#btn-save-read').getAttribute('title'), 'The watcher is running: stop it first');
  await shot(page, '5-watching');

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
  await shot(page, '6-reply');
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(`screenshot: ${screenshot}`);

  const stopped = await request('POST', '/api/stop', { token });
  assert.equal(stopped.status, 200, stopped.text);
  await waitFor('the page to show the stop', async () => (await textOf(page, 'status-state')) === 'STOPPED');
  await expectButtons(page, 'a stopped watcher', { 'btn-start': true, 'btn-stop': false, 'btn-save-calc': true });

  // A refusal stays beside its button while nothing changes...
  await page.locator('#f-threshold').fill('abc');
  r = await click(page, 'btn-save-calc', 'result-calc');
  assert.deepEqual(r, { text: 'Threshold must be numeric', error: true });
  await page.locator('#f-threshold').fill('0');
  await statusPolls(page, 3);
  assert.equal(await textOf(page, 'result-calc'), 'Threshold must be numeric');
  // ...and goes when the watcher's state moves on, here by a start and a
  // stop from outside the page.
  const started = await request('POST', '/api/start', { token });
  assert.equal(started.status, 200, started.text);
  await waitFor('the refusal to go', async () => (await textOf(page, 'result-calc')) === '');
  await waitFor('the watcher to run', async () => (await textOf(page, 'status-state')) === 'WATCHING');
  const stoppedAgain = await request('POST', '/api/stop', { token });
  assert.equal(stoppedAgain.status, 200, stoppedAgain.text);
  await waitFor('the page to show the stop', async () => (await textOf(page, 'status-state')) === 'STOPPED');
  await expectButtons(page, 'a stopped watcher', { 'btn-start': true, 'btn-stop': false });

  // A refused submit leaves the fields open, marks the field it names, and
  // the edit button says that a press now cancels; cancelling puts the
  // profile's values back. A later success clears a refusal and its mark,
  // wherever its own answer goes.
  await page.locator('#btn-edit-policy').click();
  await page.locator('#f-profile_name').fill(' ');
  r = await click(page, 'btn-submit', 'result-profile');
  assert.deepEqual(r, { text: 'Profile_name is required (Name)', error: true });
  assert.ok(await isMarked(page, 'profile_name'), 'the name is marked');
  assert.deepEqual(await policyLook(page), EDITING, 'a refused submit leaves the fields open');
  await shot(page, '7-refused-submit');
  r = await click(page, 'btn-test-read', 'result-read');
  expectOk('test-read', r);
  assert.equal(await textOf(page, 'result-profile'), '', 'no refusal after a later success');
  assert.equal(await isMarked(page, 'profile_name'), false, 'no mark after a later success');
  await page.locator('#btn-edit-policy').click();
  assert.deepEqual(await policyLook(page), LOCKED);
  assert.equal(await page.locator('#f-profile_name').inputValue(), 'desk 26-5', 'cancelling puts the name back');
  assert.match(await textOf(page, 'result-profile'), /^Editing cancelled/);

  // A second profile: the badge and the watcher panel show it, not the
  // start-up profile or the one the last run used.
  await page.locator('#btn-edit-policy').click();
  await page.locator('#f-profile_name').fill('desk 26-5 b');
  r = await click(page, 'btn-submit', 'result-profile');
  expectOk('the second submit', r);
  await statusPolls(page, 2);
  assert.equal(await textOf(page, 'authorized-badge'), 'desk 26-5 b');
  assert.equal(await textOf(page, 'status-profile-version'), '2');
  await shot(page, '8-second-profile');

  assert.deepEqual(pageErrors, [], 'the page reported errors');

  // Ctrl+C in the console's terminal while the watcher runs. The page's
  // clock stands still, so the first the page hears of it is a press of
  // Stop, which the console cannot answer.
  r = await click(page, 'btn-start', 'result-control');
  expectOk('the second start', r);
  await waitFor('the watcher to watch again', async () => (await textOf(page, 'status-state')) === 'WATCHING');
  // An edit that is never saved: the console that comes back has its own
  // profile, which the form then shows.
  await page.locator('#f-instrument').fill('27-1');
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  running.state.child.kill('SIGINT');
  await waitFor('the console to end on Ctrl+C', () => running.state.exited);
  await page.locator('#btn-stop').click();
  await waitFor('the answer beside Stop', async () => (await textOf(page, 'result-control')) !== '');
  assert.equal(await textOf(page, 'result-control'), 'The console did not answer.');
  await expectConsoleAway(page, 'the console stopped by Ctrl+C');
  await shot(page, '9-console-stopped');
  // While it is away the page asks seldom: a minute brings a handful of
  // tries (and of the browser's failed-load errors), not one a second.
  const before = { ...traffic };
  await runPageClock(page, 60000);
  const tries = traffic.status - before.status;
  const failedLoads = traffic.failedLoads - before.failedLoads;
  assert.ok(tries >= 3 && tries <= 10, `status requests in a minute without a console: ${tries}`);
  assert.ok(failedLoads <= 10, `failed loads in a minute without a console: ${failedLoads}`);
  // Started again with the data folder kept (the same token): the page
  // takes up its normal state by itself, within the longest pause.
  Object.assign(running, await launchConsole());
  assert.equal(running.token, token, 'web_token.txt keeps the token');
  await expectConsoleBack(page, 'the console started again');
  assert.equal(await textOf(page, 'result-control'), '', 'the unanswered Stop is not shown as current');
  assert.equal(await page.locator('#f-instrument').inputValue(), '26-5', 'the form shows the console\'s profile');
  assert.equal(await textOf(page, 'status-instrument'), '26-5');
  assert.match(await textOf(page, 'result-profile'), /^The console is back: .*changes that were not saved are gone\.$/);
  await page.clock.resume();
  await shot(page, '10-console-back');
  r = await click(page, 'btn-test-read', 'result-read');
  expectOk('test-read once the console is back', r);

  // Quitting while a watcher runs asks first; dismissed, nothing ends.
  r = await click(page, 'btn-start', 'result-control');
  expectOk('the third start', r);
  await waitFor('the watcher to watch once more', async () => (await textOf(page, 'status-state')) === 'WATCHING');
  await page.locator('#btn-quit').click();
  await waitFor('the question before quitting', () => dialogs.seen.length === 1);
  assert.match(dialogs.seen[0], /watcher is running/);
  await statusPolls(page, 2);
  assert.equal(running.state.exited, null, 'the console runs on');
  assert.equal(await textOf(page, 'status-state'), 'WATCHING');
  // Accepted: the console ends and stops the watcher on its way out, and
  // the page says it is quitting, then that the console has closed.
  dialogs.accept = true;
  await page.locator('#btn-quit').click();
  await waitFor('the second question', () => dialogs.seen.length === 2);
  await waitFor('the quit answer', async () => /^Quitting/.test(await textOf(page, 'console-note-text')));
  await expectButtons(page, 'quitting', allButtons(false));
  await waitFor('the console to end', () => running.state.exited);
  assert.equal(running.state.exited.code, 0);
  const status = JSON.parse(fs.readFileSync(path.join(dataDir, 'runtime_status.json'), 'utf8'));
  assert.equal(status.state, 'STOPPED');
  await expectConsoleAway(page, 'the console quit');
  assert.match(await textOf(page, 'console-note-text'), /^The console has closed\./);
  await shot(page, '11-quit');
  // Started again: the open tab takes up its normal state by itself.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  Object.assign(running, await launchConsole());
  await expectConsoleBack(page, 'the console started after quitting');
  await page.clock.resume();

  // Started again with a new token (web_token.txt removed): every request
  // of the open page would be refused, so it says to reload and offers
  // nothing that needs the console; reloaded, it works.
  await stopConsole(running.state, running.token);
  await expectConsoleAway(page, 'the console stopped once more');
  fs.rmSync(path.join(dataDir, 'web_token.txt'));
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  Object.assign(running, await launchConsole());
  assert.notEqual(running.token, token, 'a new token');
  await waitOnPageClock('the page to ask for a reload', page, async () =>
    /reload the page/.test(await textOf(page, 'console-note-text')));
  assert.equal(await textOf(page, 'console-note-text'),
    'The console was started again with a new token: reload the page to go on.');
  assert.ok(await page.locator('#btn-reload').isVisible(), 'a reload button');
  await expectButtons(page, 'a new token', allButtons(false));
  await page.clock.resume();
  await shot(page, '12-new-token');
  await page.locator('#btn-reload').click();
  await page.waitForLoadState('load');
  assert.ok((await page.content()).includes(running.token), 'the reloaded page carries the new token');
  r = await click(page, 'btn-test-read', 'result-read');
  expectOk('test-read after the reload', r);

  await longHistory(page, running);

  assert.deepEqual(pageErrors.filter((e) => !/ERR_CONNECTION_REFUSED/.test(e)), [], 'the page reported errors');
}

main();
