// The console page in headless Chromium: a dev-mode console on a demo scene,
// driven through its own page from the first profile to a sent reply.
//
// Environment:
//   QV_PROGRAM     the program to run with --serve (a dev-rules build)
//   QV_SOURCE_DIR  the source tree (for scripts/demo-scene)
//   QV_SCREENSHOT  where the screenshot of the page goes (default: the
//                  test's temporary folder, kept only on failure)
//   QV_KEEP        keep the temporary folder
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
  skip('playwright-core is not installed (run scripts/setup)');
}
if (!fs.existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (run scripts/setup)`);

const program = process.env.QV_PROGRAM;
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
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });

    await steps(page, token, dialogs);

    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(`screenshot: ${screenshot}`);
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

// The text of an element once it is shown and no longer the busy mark.
async function resultOf(page, id) {
  const el = page.locator(`#${id}`);
  await waitFor(`#${id} to show a result`, async () => {
    const t = (await el.textContent()) || '';
    return t !== '' && t !== '…';
  });
  return { text: await el.textContent(), error: await el.evaluate((e) => e.classList.contains('error')) };
}

async function click(page, id, resultId) {
  if (resultId) await page.locator(`#${resultId}`).evaluate((e) => { e.textContent = ''; });
  await page.locator(`#${id}`).click();
  if (!resultId) return null;
  const result = await resultOf(page, resultId);
  // The buttons are disabled while their request runs.
  await waitFor(`#${id} to be enabled again`, () => page.locator(`#${id}`).isEnabled());
  return result;
}

function expectOk(what, result) {
  assert.ok(!result.error, `${what} failed: ${result.text}`);
}

// The trader's path through the page.
async function steps(page, token, dialogs) {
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
  assert.deepEqual(dialogs, []);
  assert.equal(await page.locator('#page-message').textContent(), evil, 'the message is shown as text');
  await page.goto(`${BASE}/`);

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
  await waitFor('the applied note', async () =>
    (await page.locator('#profile-applied-note').textContent()).startsWith('Applied'));

  // Calibration takes the scene's scripted click in the Notepad window:
  // (1250, 400) in [950, 80, 1550, 680].
  r = await click(page, 'btn-calibrate', 'result-click');
  expectOk('calibration', r);
  assert.equal(await page.locator('#f-send_input_x').inputValue(), '0.5000');
  assert.equal(await page.locator('#f-send_input_y').inputValue(), '0.5333');
  r = await click(page, 'btn-save-write', 'action-result');
  expectOk('saving the click point', r);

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

  // Start; a quote line in the chat gets a reply and a history row.
  const sentBefore = readSent();
  r = await click(page, 'btn-start', 'action-result');
  expectOk('start', r);
  await waitFor('the watcher to watch', async () =>
    (await page.locator('#status-state').textContent()) === 'WATCHING');
  const rowsBefore = await page.locator('#history-rows tr').count();
  const quote = `C증권 이대리 (${nowText()}) : 26-5 12+`;
  postChatLine(quote);
  const reply = await waitFor('a reply in the scene', () => {
    const added = readSent().slice(sentBefore.length);
    return added.trim() !== '' && added;
  });
  console.log(`reply: ${reply.trim()}`);
  assert.match(reply, /^\S+\t26-5 12- ㅎㅈ\n$/, 'the reply, made from the default template');
  await waitFor('a new history row', async () => (await page.locator('#history-rows tr').count()) > rowsBefore);
  assert.equal(await page.locator('#status-last-quote').textContent(), '26-5 12+');

  r = await click(page, 'btn-stop', 'action-result');
  expectOk('stop', r);
  await waitFor('the watcher to stop', async () =>
    (await page.locator('#status-state').textContent()) === 'STOPPED');
}

main();
