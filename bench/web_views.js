// Benchmark of two web client views in headless Chromium against the real program:
//   1. the logs view showing 500 entries, polled every 3 s for 60 s: the page's heap
//      after a garbage collection at the start and at the end, and the time from each
//      poll's last byte to its rows being in the document;
//   2. the files view of a workspace of 10,000 files: time from asking for the tree to
//      its first level in the document (median of several loads);
//   3. in that tree, opening a file and opening a folder: the page's own work, that is
//      the click's handling up to the next frame plus the drawing after the server's
//      answer (goal < 50 ms each; median of several opens);
//   4. a saved session of 400 bubbles (1.1 M characters of markdown) against one of 4:
//      opening it (from the request to the first frame drawn with it; goal < 300 ms)
//      and a keystroke in the composer with it shown (from the key to the next frame
//      drawn; goal within 2x of the small session's);
//   5. a folder of 10,000 files, closed and then open in the tree: opening a small file
//      and a keystroke in its editor, as the page's main-thread busy time from the
//      action to the frame that shows it (goal: with the folder open, a keystroke
//      within 2x of the one with it closed; median of several).
// Run after a build: node bench/web_views.js   (BUILD_DIR selects another build tree)
// With BASELINE_PAGE=<file.html> every figure is measured first for that page, served
// in place of the program's own on the same server, as the run's baseline.
'use strict';
const fs = require('fs');
const path = require('path');
const h = require('../src/web/test/browser/harness');
const { median } = h;

// A list of timings as its median, minimum and maximum.
const range = (v) => `median ${median(v).toFixed(1)} ms (min ${Math.min(...v).toFixed(1)}, max ${Math.max(...v).toFixed(1)})`;

const LOG_ENTRIES = 500;
const POLL_SECONDS = Number(process.env.POLL_SECONDS || 60);
const FILES = 10000;
const TREE_LOADS = 7;
const OPENS = 7;
const FOLDER_FILES = 20;
const BIG_FOLDER = 10000;
const SMALL_FILES = 7;
const KEYSTROKES = 15;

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

async function variantPage(app, variant) {
  const page = await app.context.newPage();
  if (variant.html) await page.route(app.server.url + '/', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: variant.html }));
  return page;
}

async function benchLogs(app, variant) {
  const page = await variantPage(app, variant);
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

async function benchTree(app, variant) {
  const page = await variantPage(app, variant);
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
  console.log(`files view, ${FILES} files at the top level, over ${TREE_LOADS} loads: first level shown ${range(of('total'))} ` +
    `(goal < 100 ms), of which the server's listing ${range(of('request'))} and the page's drawing from the last byte ${range(of('draw'))}`);
  await page.close();
}

// Clicks the row of `selector` and measures the page's work: from the click to the
// next frame, and from the last byte of the answer to `request` until `ready()`.
function timeOpen(page, selector, request, readyScript) {
  return page.evaluate(({ selector, request, readyScript }) => new Promise((resolve) => {
    const ready = new Function(readyScript);
    performance.clearResourceTimings();
    const start = performance.now();
    document.querySelector(selector).click();
    const clickDone = performance.now();
    requestAnimationFrame(() => {
      const frame = performance.now() - start;
      const finish = () => {
        const end = performance.now();
        const answer = performance.getEntriesByType('resource').find((e) => e.name.includes(request));
        const after = answer ? Math.max(0, end - Math.max(answer.responseEnd, start + frame)) : 0;
        resolve({ click: clickDone - start, own: frame + after });
      };
      if (ready()) return finish();
      const observer = new MutationObserver(() => {
        if (!ready()) return;
        observer.disconnect();
        finish();
      });
      observer.observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true, attributes: true });
    });
  }), { selector, request, readyScript });
}

async function benchOpen(app, variant) {
  const page = await variantPage(app, variant);
  await page.goto(app.server.url + '/#/files');
  await page.waitForFunction((count) => document.querySelectorAll('.tree-file').length >= count, FILES);
  const files = [];
  const folders = [];
  for (let i = 0; i < OPENS; i++) {
    const name = `file-${String(i * 997).padStart(5, '0')}.txt`;
    files.push(await timeOpen(page, `.tree-file[data-path="${name}"]`, '/api/files/read',
      `const t = document.getElementById('fileText'); return !!t && document.querySelector('.editor-path').textContent === ${JSON.stringify(name)};`));
    // The folder opens (its listing is asked the first time only) and closes again.
    folders.push(await timeOpen(page, '.tree-dir[data-path="folder"]', '/api/files/list',
      `return document.querySelectorAll('.tree-children .tree-file').length >= ${FOLDER_FILES};`));
    await page.evaluate(() => document.querySelector('.tree-dir[data-path="folder"]').click());
    await page.waitForFunction(() => !document.querySelector('.tree-children .tree-file'));
  }
  const own = (list) => list.map((t) => t.own);
  console.log(`files view, ${FILES} files: opening a file, the page's own work ${range(own(files))} (goal < 50 ms); ` +
    `opening a folder of ${FOLDER_FILES} files ${range(own(folders))} (goal < 50 ms)`);
  await page.close();
}

const BIG_SESSION_BUBBLES = 400;
const BIG_SESSION_CHARS = 1100000;
const SESSION_OPENS = 7;
const SESSION_KEYSTROKES = 40;

// Alternating user and assistant messages of `chars` characters in all, each a mix
// of headings, paragraphs with inline styles and links, code blocks, lists, tables.
function sessionMessages(count, chars) {
  const per = Math.floor(chars / count);
  const pieces = [
    (i, k) => `## Step ${i}.${k}\n\n`,
    (i, k) => 'Some **bold** text with `code`, a [link](https://example.test/' + k + ') and *more* words to fill the line. '.repeat(3) + '\n\n',
    () => '```js\n' + 'const x = compute(a, b); // a comment\n'.repeat(6) + '```\n\n',
    () => '- item one\n- item *two*\n- item three\n\n',
    () => '| a | b |\n|---|---|\n| 1 | 2 |\n\n',
  ];
  return Array.from({ length: count }, (_, i) => {
    let text = '';
    for (let k = 0; text.length < per; k++) text += pieces[k % pieces.length](i, k);
    return { role: i % 2 ? 'assistant' : 'user', content: text.slice(0, per) };
  });
}

// Opens a saved session: from asking for it to the first frame drawn with it.
function timeSessionOpen(page, name) {
  return page.evaluate((name) => new Promise((resolve) => {
    const start = performance.now();
    window.loadSession(name).then(() => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0)));
  }), name);
}

// Types into the composer; each key timed from its keydown to the next frame drawn.
async function timeKeystrokes(page) {
  await page.locator('#composer').focus();
  await page.evaluate(() => {
    window.__keys = [];
    window.__keyTimer = (event) => {
      const start = performance.now();
      requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - start), 0));
    };
    document.addEventListener('keydown', window.__keyTimer, true);
  });
  for (let i = 0; i < SESSION_KEYSTROKES; i++) {
    await page.keyboard.type(String.fromCharCode(97 + (i % 26)));
    await page.waitForTimeout(25);
  }
  const keys = await page.evaluate(() => {
    document.removeEventListener('keydown', window.__keyTimer, true);
    localStorage.removeItem('qvx_draft');
    document.getElementById('composer').value = '';
    return window.__keys;
  });
  return keys;
}

async function benchSession(app, variant) {
  h.writeSession(app.server.home, 'bench-big', sessionMessages(BIG_SESSION_BUBBLES, BIG_SESSION_CHARS));
  h.writeSession(app.server.home, 'bench-small', sessionMessages(4, 11000));
  const page = await variantPage(app, variant);
  await page.goto(app.server.url + '/');
  await page.waitForSelector('#app[data-ready]');
  const result = {};
  for (const name of ['bench-small', 'bench-big']) result[name] = { opens: [], keys: [] };
  for (let i = 0; i < SESSION_OPENS; i++) {
    for (const name of ['bench-small', 'bench-big']) {
      result[name].opens.push(await timeSessionOpen(page, name));
      await page.waitForTimeout(200);
      if (i < 2) result[name].keys.push(...(await timeKeystrokes(page)));
    }
  }
  const bubbles = await page.locator('#chatMessages > .msg, #chatMessages > .msg-stub').count();
  const big = result['bench-big'];
  const small = result['bench-small'];
  console.log(`saved session of ${bubbles} bubbles (${(BIG_SESSION_CHARS / 1e6).toFixed(1)} M characters): opening ${range(big.opens)} ` +
    `(goal < 300 ms), against 4 bubbles ${range(small.opens)}; a keystroke in the composer ${range(big.keys)} against ` +
    `${range(small.keys)} with 4 bubbles (goal within 2x: ${(median(big.keys) / median(small.keys)).toFixed(2)}x)`);
  await page.close();
}

// The tree of scenario 5: "a-notes" with small files first, then "big" with 10,000.
function prepareBigFolder({ workspace }) {
  fs.mkdirSync(path.join(workspace, 'a-notes'));
  for (let i = 0; i < 2 * SMALL_FILES; i++) {
    const lines = Array.from({ length: 40 }, (_, n) => `note ${i} line ${n}`).join('\n');
    fs.writeFileSync(path.join(workspace, 'a-notes', `note-${i}.txt`), lines + '\n');
  }
  fs.mkdirSync(path.join(workspace, 'big'));
  for (let i = 0; i < BIG_FOLDER; i++) fs.writeFileSync(path.join(workspace, 'big', `entry-${String(i).padStart(5, '0')}.txt`), '');
}

// Main-thread busy time (the renderer's task time) of `action`, up to the frame
// after it has been drawn.
async function busyOf(page, cdp, action) {
  const settle = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))));
  const taskTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  await settle();
  const before = await taskTime();
  await action();
  await settle();
  return ((await taskTime()) - before) * 1000;
}

async function benchBigFolder(app, variant) {
  const page = await variantPage(app, variant);
  await page.goto(app.server.url + '/#/files');
  await page.waitForSelector('.tree-dir[data-path="a-notes"]');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  await page.locator('.tree-dir[data-path="a-notes"]').click();
  await page.waitForSelector('.tree-file[data-path="a-notes/note-0.txt"]');
  const opened = (name) => page.waitForFunction((n) => document.getElementById('fileText') && document.querySelector('.editor-path')?.textContent === n, name);
  const measure = async (first) => {
    const opens = [];
    for (let i = first; i < first + SMALL_FILES; i++) {
      const name = `a-notes/note-${i}.txt`;
      opens.push(await busyOf(page, cdp, async () => {
        await page.evaluate((n) => document.querySelector(`.tree-file[data-path="${n}"]`).click(), name);
        await opened(name);
      }));
    }
    await page.locator('#fileText').focus();
    const keys = [];
    for (let i = 0; i < KEYSTROKES; i++) keys.push(await busyOf(page, cdp, () => page.keyboard.press('x')));
    // The tabs go again (the typed text with them), so that both halves start alike.
    await page.evaluate(() => {
      window.confirm = () => true;
      for (const close of document.querySelectorAll('.file-tab-close')) close.click();
    });
    return { opens, keys };
  };
  const closed = await measure(0);
  await page.locator('.tree-dir[data-path="big"]').click();
  await page.waitForFunction(() => document.querySelector('.tree-file[data-path="big/entry-00000.txt"]') && !document.querySelector('#fileTree .tree-loading'));
  const open = await measure(SMALL_FILES);
  console.log(`files view, a folder of ${BIG_FOLDER} files closed: opening a file ${range(closed.opens)}, a keystroke ${range(closed.keys)}`);
  console.log(`files view, that folder open: opening a file ${range(open.opens)}, a keystroke ${range(open.keys)} ` +
    `= ${(median(open.keys) / median(closed.keys)).toFixed(2)}x the closed folder's (goal <= 2x)`);
  await page.close();
}

async function main() {
  const s = h.suite();
  await s.before();
  const prepare = ({ workspace }) => {
    for (let i = 0; i < FILES; i++) fs.writeFileSync(path.join(workspace, `file-${String(i).padStart(5, '0')}.txt`), '');
    fs.mkdirSync(path.join(workspace, 'folder'));
    for (let i = 0; i < FOLDER_FILES; i++) fs.writeFileSync(path.join(workspace, 'folder', `inner-${i}.txt`), `text ${i}\n`);
  };
  const app = await s.app({ server: { prepare }, open: false });
  const bigApp = await s.app({ server: { prepare: prepareBigFolder }, open: false });
  try {
    const variants = [];
    if (process.env.BASELINE_PAGE) variants.push({ label: `baseline: ${process.env.BASELINE_PAGE}`, html: fs.readFileSync(process.env.BASELINE_PAGE, 'utf8') });
    variants.push({ label: 'this page', html: null });
    for (const variant of variants) {
      console.log(`--- ${variant.label}`);
      await benchTree(app, variant);
      await benchOpen(app, variant);
      await benchBigFolder(bigApp, variant);
      await benchLogs(app, variant);
      await benchSession(app, variant);
    }
  } finally {
    await bigApp.cleanup();
    await app.cleanup();
    await s.after();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
