// What the open console page costs on audit trails of several lengths: for
// each, a dev-mode console on a data folder whose trail holds that many KPI
// records, the page opened in headless Chromium and left alone for a minute.
// Prints one line a trail: the history's download in that minute, the time
// to the first drawn table, DOM nodes, JS heap and the renderer's CPU time
// (Chrome DevTools Protocol metrics). Not a test: the figures go to
// docs/PERFORMANCE.md.
//
//   QV_PROGRAM=build/src/quorvale_dev tests/app/web/browser/private-network.sh \
//     node tests/app/web/browser/page-cost.js [records ...]   (default 1000 100000 300000)
//   QV_IDLE_SECONDS  length of the idle window (default 60)

'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core'));

const BASE = 'http://localhost:8765';
const program = path.resolve(process.env.QV_PROGRAM || '');
const idleSeconds = Number(process.env.QV_IDLE_SECONDS || 60);
const sizes = process.argv.slice(2).map(Number);
if (!sizes.length) sizes.push(1000, 100000, 300000);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A trail of `count` KPI records like the watcher's, written in blocks.
function writeTrail(file, count) {
  const line = JSON.stringify({
    event_id: '00000000-0000-4000-8000-000000000000', timestamp: '2030-01-02T08:00:00', event: 'STATUS',
    event_detail: '(09:12:07) Message Sent: 26-5 12- 5억 매도',
    detail: { mode: 2, last_quote: '26-5 12+', last_output: 950.5, threshold: 0, decision: 'excel', level_lo: '',
      level_hi: '', level_range: false, level_op: '', looking_for: 'BID', total_ms: 1234.5, excel_ms: 120.4,
      send_ms: 310.2, raw_line: '[김대리] 26-5 12+ 5억', sent_message: '26-5 12- 5억 매도' },
    name: 'desk 26-5', device_id: 'dev-0f3c9a7e-5b21-4c8e-9d10-2a6b7c8d9e0f', engine_version: '0.7.0',
  });
  const fd = fs.openSync(file, 'w');
  for (let i = 0; i < count;) {
    const block = [];
    for (let k = 0; k < 10000 && i < count; k++, i++) {
      block.push(line.replace('000000000000"', `${String(i).padStart(12, '0')}"`));
    }
    fs.writeSync(fd, `${block.join('\n')}\n`);
  }
  fs.closeSync(fd);
}

async function measure(records) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-cost-'));
  const dataDir = path.join(root, 'local', 'Quorvale-dev');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.mkdirSync(path.join(root, 'home'));
  writeTrail(path.join(dataDir, 'audit.jsonl'), records);
  const env = { ...process.env, LOCALAPPDATA: path.join(root, 'local'), HOME: path.join(root, 'home'),
    QUORVALE_DEPLOY_MODE: 'dev' };
  delete env.QUORVALE_ADMIN_URL;
  const child = spawn(program, ['--serve'], { cwd: root, env, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  while (!/local token/.test(out)) {
    if (child.exitCode !== null) throw new Error(`the console ended: ${out}`);
    await sleep(100);
  }
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'] });
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    await cdp.send('Network.enable');
    const history = new Map();   // request id -> bytes received
    cdp.on('Network.requestWillBeSent', (e) => { if (e.request.url === `${BASE}/api/history`) history.set(e.requestId, 0); });
    cdp.on('Network.loadingFinished', (e) => { if (history.has(e.requestId)) history.set(e.requestId, e.encodedDataLength); });
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));

    const opened = Date.now();
    await page.goto(`${BASE}/`);
    await page.waitForFunction(() => document.querySelectorAll('#history-rows tr').length > 0, null, { timeout: 600000 });
    const drawnMs = Date.now() - opened;
    await sleep(2000);
    const before = await metrics();
    const seen = new Set(history.keys());
    const t0 = Date.now();
    await sleep(idleSeconds * 1000);
    const after = await metrics();
    const seconds = (Date.now() - t0) / 1000;
    let bytes = 0, requests = 0;
    for (const [id, n] of history) if (!seen.has(id)) { bytes += n; requests++; }
    const range = /of (\d+)/.exec(await page.locator('#history-range').textContent());
    const rows = range ? Number(range[1]) : 0;
    return {
      records, rows,
      first_answer_mb: ((history.get([...seen][0]) || 0) / 1e6).toFixed(2),
      drawn_s: (drawnMs / 1000).toFixed(1),
      history_requests_per_min: (requests * 60 / seconds).toFixed(1),
      download_mb_per_min: (bytes / 1e6 * 60 / seconds).toFixed(3),
      dom_nodes: after.Nodes,
      js_heap_mb: (after.JSHeapUsedSize / 1e6).toFixed(1),
      renderer_cpu_pct: ((after.TaskDuration - before.TaskDuration) / seconds * 100).toFixed(1),
    };
  } finally {
    await browser.close();
    child.kill('SIGTERM');
    await new Promise((resolve) => child.once('close', resolve));
    fs.rmSync(root, { recursive: true, force: true });
  }
}

(async () => {
  for (const records of sizes) console.log(JSON.stringify(await measure(records)));
})().catch((e) => { console.error(e); process.exit(1); });
