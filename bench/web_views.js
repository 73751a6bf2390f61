// Benchmark of two web client views in headless Chromium against the real program:
//   1. the logs view showing 500 entries, polled every 3 s for 60 s: the page's heap
//      after a garbage collection at the start and at the end, and the time from each
//      poll's last byte to its rows being in the document;
//   2. the files view of a workspace of 10,000 files: time from asking for the tree to
//      its first level in the document (median of several loads).
// Run after a build: node bench/web_views.js   (BUILD_DIR selects another build tree)
'use strict';
const fs = require('fs');
const path = require('path');
const h = require('../src/web/test/browser/harness');
const { median } = h;

const LOG_ENTRIES = 500;
const POLL_SECONDS = Number(process.env.POLL_SECONDS || 60);
const FILES = 10000;
const TREE_LOADS = 7;

function logEntries() {
  const now = Date.now();
  const levels = ['info', 'warn', 'error', 'debug'];
  const categories = ['chat', 'api', 'relay', 'settings', 'system', 'node'];
  return Array.from({ length: LOG_ENTRIES }, (_, i) => ({
    timestamp: now - i * 1000,
    level: levels[i % levels.length],
    category: categories[i % categories.length],
    message: `Entry ${i} with <some> text & more`,
    details: i % 3 ? { index: i, note: 'x'.repeat(i % 250) } : {},
  }));
}

// Notes in the page when the log list last changed.
function instrumentLogs() {
  window.__logRenders = [];
  new MutationObserver(() => {
    if (document.getElementById('logList')) window.__logRenders.push(performance.now());
  }).observe(document, { childList: true, subtree: true });
}

async function heapUsed(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
}

async function benchLogs(app) {
  const page = await app.context.newPage();
  // Each poll brings one new entry at the top, as a busy server would.
  const entries = logEntries();
  let polls = 0;
  await page.route(app.server.url + '/api/logs?limit=500', (route) => {
    polls++;
    entries.unshift({ timestamp: Date.now(), level: 'info', category: 'api', message: `Poll ${polls}`, details: { polls } });
    entries.pop();
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ entries, total: LOG_ENTRIES + polls }) });
  });
  await page.addInitScript(instrumentLogs);
  await page.goto(app.server.url + '/#/logs');
  await page.waitForSelector('.log-row');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('HeapProfiler.enable');
  await page.waitForTimeout(3500); // one poll, so that everything is warm
  const heapStart = await heapUsed(cdp);
  await page.evaluate(() => {
    window.__logRenders = [];
    performance.clearResourceTimings();
  });
  await page.waitForTimeout(POLL_SECONDS * 1000);
  const heapEnd = await heapUsed(cdp);
  const gaps = await page.evaluate(() => {
    const polls = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/logs'));
    return polls.map((p) => {
      const after = window.__logRenders.find((t) => t >= p.responseEnd);
      return after === undefined ? null : after - p.responseEnd;
    }).filter((g) => g !== null);
  });
  const rows = await page.locator('.log-row').count();
  // The whole view drawn again with its rows (more than a poll redraws), with layout.
  const renders = await page.evaluate(() => {
    const out = [];
    for (let i = 0; i < 20; i++) {
      const start = performance.now();
      window.render();
      void document.body.offsetHeight;
      out.push(performance.now() - start);
    }
    return out;
  });
  console.log(`logs view, ${rows} rows polled for ${POLL_SECONDS} s: ${gaps.length} polls; last byte to rows shown median ` +
    `${median(gaps).toFixed(1)} ms, max ${Math.max(...gaps).toFixed(1)} ms (goal < 16 ms); heap after GC ` +
    `${(heapStart / 1048576).toFixed(2)} MiB at the start, ${(heapEnd / 1048576).toFixed(2)} MiB at the end; whole view drawn ` +
    `with layout median ${median(renders).toFixed(1)} ms (min ${Math.min(...renders).toFixed(1)})`);
  await page.close();
}

async function benchTree(app) {
  const page = await app.context.newPage();
  await page.goto(app.server.url + '/');
  await page.waitForSelector('#app[data-ready]');
  const times = [];
  for (let i = 0; i < TREE_LOADS; i++) {
    const elapsed = await page.evaluate((count) => new Promise((resolve) => {
      const start = performance.now();
      performance.clearResourceTimings();
      const done = () => document.querySelectorAll('.tree-file').length >= count;
      const observer = new MutationObserver(() => {
        if (!done()) return;
        observer.disconnect();
        const end = performance.now();
        const list = performance.getEntriesByType('resource').find((e) => e.name.includes('/api/files/list'));
        resolve({ total: end - start, draw: list ? end - list.responseEnd : NaN, request: list ? list.responseEnd - list.startTime : NaN });
      });
      observer.observe(document.getElementById('app'), { childList: true, subtree: true });
      const refresh = document.querySelector('[data-click="files-refresh"]');
      if (refresh) refresh.click(); // empties the cache and asks again
      else window.navigate('/files');
    }), FILES);
    times.push(elapsed);
  }
  const of = (key) => times.map((t) => t[key]);
  const range = (v) => `median ${median(v).toFixed(1)} ms (min ${Math.min(...v).toFixed(1)}, max ${Math.max(...v).toFixed(1)})`;
  console.log(`files view, ${FILES} files at the top level, over ${TREE_LOADS} loads: first level shown ${range(of('total'))} ` +
    `(goal < 100 ms), of which the server's listing ${range(of('request'))} and the page's drawing from the last byte ${range(of('draw'))}`);
  await page.close();
}

async function main() {
  const s = h.suite();
  await s.before();
  const prepare = ({ workspace }) => {
    for (let i = 0; i < FILES; i++) fs.writeFileSync(path.join(workspace, `file-${String(i).padStart(5, '0')}.txt`), '');
  };
  const app = await s.app({ server: { prepare }, open: false });
  try {
    await benchTree(app);
    await benchLogs(app);
  } finally {
    await app.cleanup();
    await s.after();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
