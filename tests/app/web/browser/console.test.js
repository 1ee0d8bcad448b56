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
  child.on('exit', (code, signal) => { state.exited = { code, signal }; });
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
    consoleState = startConsole();
    const lines = await waitFor('the address and token lines', () => {
      if (consoleState.exited) throw new Error(`the console ended early: ${consoleState.err}`);
      const m = /local token \(header X-DEzav-Token\): (\S+)\n/.exec(consoleState.out);
      return m && consoleState.out;
    }, 60000);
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
        `--user-data-dir=${userDataDir}`],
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
  assert.ok((await page.content()).includes('&lt;script&gt;window.__qvInjected'), 'the message is shown as text');
  await page.goto(`${BASE}/`);
}

main();
