// Benchmark of streamed markdown: answers of the same length, one of each kind
// a model writes:
//   1. paragraphs (the reference: each settles at its blank line),
//   2. a loose list of 900 items (items spaced apart by blank lines),
//   3. a link definition followed by 900 paragraphs that use it,
//   4. a tight list of 900 items,
//   5. a fenced code block of 2,000 lines,
//   6. a table of 300 rows,
//   7. one paragraph of 2,000 lines (lines without a blank line between them,
//      as log output or a poem),
//   8. a quote of 900 lines.
// Two measures of each:
//   - the cost of one update as the chat view draws the answer (Markdown.liveMarkdown
//     in a blank page with the page's styles, one update per 40 characters, each with
//     the layout it causes): the mean of the first and of the last tenth of the
//     updates (goal: the last tenth within twice the first), and of that the page's
//     own script work (the rest is the browser's layout of the growing answer);
//   - streamed paced by the real program as a model sends it, the page's main-thread
//     busy time as a share of the stream's duration (goal: within 1.5 times the
//     paragraphs' share), and keys typed into the composer during the stream, with
//     the longest delay from a key to its handler.
// The drawn answer is checked against the one-shot drawing of the whole answer.
// Run after a build: node bench/web_markdown_stream.js   (BUILD_DIR selects another
// build tree). With BASELINE_PAGE=<file.html> (an earlier page joined by
// src/web/test/load-page.js) every figure is measured first for that page: the
// program stream serves it in place of the program's own on the same server, the
// update cost runs its markdown script. ITEMS scales every answer (900 by default);
// STREAM=0 leaves out the program's stream.
'use strict';
const fs = require('fs');
const h = require('../src/web/test/browser/harness');
const { pageFiles, pageFilePath } = require('../src/web/test/load-page');
const { runPageVariants, runMain } = require('./page_variants');

const ITEMS = Number(process.env.ITEMS || 900);
const PACE_MS = Number(process.env.PACE_MS || 2);
const STEP = 40;
const KEY_EVERY_MS = 100;

// An answer's text in deltas of about three words, as a model streams it.
function deltasOf(text) {
  return text.match(/\S+\s*\S*\s*\S*\s*|\s+/g);
}

const item = (i) => `item ${i} of the list, with a few words of text to read`;
const paragraphs = Array.from({ length: ITEMS }, (_, i) => `Paragraph ${item(i)}.`).join('\n\n') + '\n';
const LENGTH = paragraphs.length;
const LINES = Math.round((ITEMS * 20) / 9);
const ROWS = Math.round(ITEMS / 3);
const padded = (text, length) => text + ' '.repeat(Math.max(0, length - text.length));
const codeLine = (i) => padded(`  v${i} = f(v${i - 1});`, Math.floor(LENGTH / LINES) - 1);
const row = (i) => padded(`| ${i} | ${item(i)} | ${item(i + 1)} | ${item(i + 2)}`, Math.floor(LENGTH / ROWS) - 3) + ' |';

// [name, text, what the drawn answer holds when it is whole]
const ANSWERS = [
  ['paragraphs', paragraphs, `:scope > p=${ITEMS}`],
  [`a loose list of ${ITEMS} items`, Array.from({ length: ITEMS }, (_, i) => `- ${item(i)}`).join('\n\n') + '\n', `li=${ITEMS}`],
  [`a definition and ${ITEMS} paragraphs`, '[d]: https://docs.test/\n\n' + Array.from({ length: ITEMS }, (_, i) => `See [${i}][d], ${item(i)}`).join('\n\n') + '\n', `a=${ITEMS}`],
  [`a tight list of ${ITEMS} items`, Array.from({ length: ITEMS }, (_, i) => `- ${item(i)}`).join('\n') + '\n', `li=${ITEMS}`],
  [`a fence of ${LINES} lines`, '```js\n' + Array.from({ length: LINES }, (_, i) => codeLine(i)).join('\n') + '\n```\n', `lines=${LINES}`],
  [`a table of ${ROWS} rows`, '| # | one | two | three |\n|---|---|---|---|\n' + Array.from({ length: ROWS }, (_, i) => row(i)).join('\n') + '\n', `tbody tr=${ROWS}`],
  [`one paragraph of ${LINES} lines`, Array.from({ length: LINES }, (_, i) => padded(`Line ${i} of the log: step ${i} done`, Math.floor(LENGTH / LINES) - 1)).join('\n') + '\n', `:scope > p br=${LINES - 1}`],
  [`a quote of ${ITEMS} lines`, Array.from({ length: ITEMS }, (_, i) => `> Quoted ${item(i)}.`).join('\n') + '\n', `blockquote br=${ITEMS - 1}`],
];

// In the page: whether `el` holds what `expect` says ("selector=count", or
// "lines=count" for the lines of its code).
function holds(el, expect) {
  const [what, count] = expect.split('=');
  const found = what === 'lines' ? el.querySelector('pre code').textContent.split('\n').length : el.querySelectorAll(what).length;
  return found === Number(count);
}

function answerReply(text) {
  const sse = deltasOf(text).reduce((stream, piece) => stream.content(piece), new h.Sse());
  return sse.finish().usage(10, 100).done().reply({ chunk_delay_ms: PACE_MS });
}

// --- The cost of one update ------------------------------------------------------

// The page's markup scripts (html.js, markdown.js) as one text: this page's, or those
// in a joined page.
function markupScripts(page) {
  if (!page) return ['html.js', 'markdown.js'].map((f) => fs.readFileSync(pageFilePath(f), 'utf8')).join('\n');
  // (Each script ends with its return: an inner function called where it is
  // defined may end a line with the same "})();".)
  const parts = ['Html', 'Markdown'].map((name) => new RegExp(`^const ${name} = \\(\\(\\) => \\{$[\\s\\S]*?^return \\{[^\\n]*\\};\\n\\}\\)\\(\\);$`, 'm').exec(page));
  if (parts.some((m) => !m)) throw new Error('the baseline page has no Html or Markdown script');
  return parts.map((m) => m[0]).join('\n');
}

async function updateCosts(context, variant) {
  const page = await context.newPage();
  try {
    await page.setContent('<!DOCTYPE html><html><body><div class="messages"><div class="msg msg-assistant"><div class="bubble"><div class="md" id="box"></div></div></div></div></body></html>');
    const libraries = pageFiles().filter((f) => f.startsWith('/')).map((f) => fs.readFileSync(f, 'utf8'));
    await page.addScriptTag({ content: [...libraries, markupScripts(variant.html)].join('\n') });
    const styles = pageFiles().filter((f) => f.endsWith('.css')).map((f) => fs.readFileSync(pageFilePath(f), 'utf8')).join('\n');
    await page.addStyleTag({ content: styles });
    const rows = [];
    for (const [what, text, expect] of ANSWERS) {
      const result = await page.evaluate(({ text, step, expect, holdsSource }) => {
        const holdsIn = new Function('return (' + holdsSource + ')')();
        const box = document.getElementById('box');
        box.innerHTML = '';
        const live = Markdown.liveMarkdown(box);
        const times = [];
        const scripts = [];
        for (let end = Math.min(step, text.length); ; end = Math.min(end + step, text.length)) {
          const t0 = performance.now();
          live.update(text.slice(0, end));
          const t1 = performance.now();
          box.getBoundingClientRect(); // the layout the update causes
          times.push(performance.now() - t0);
          scripts.push(t1 - t0);
          if (end === text.length) break;
        }
        const whole = document.createElement('div');
        whole.innerHTML = String(Markdown.md(text));
        const same = whole.innerHTML === box.innerHTML && holdsIn(box, expect);
        return { times, scripts, same };
      }, { text, step: STEP, expect, holdsSource: holds.toString() });
      const tenth = Math.max(1, Math.floor(result.times.length / 10));
      const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
      const first = mean(result.times.slice(0, tenth));
      const last = mean(result.times.slice(-tenth));
      const firstScript = mean(result.scripts.slice(0, tenth));
      const lastScript = mean(result.scripts.slice(-tenth));
      const total = result.times.reduce((a, b) => a + b, 0);
      rows.push({ what, first, last, total, same: result.same, updates: result.times.length });
      console.log(`${what}: ${text.length} characters, ${result.times.length} updates, drawing ${result.same ? 'whole' : 'DIFFERS'}; ` +
        `an update ${first.toFixed(2)} ms in the first tenth, ${last.toFixed(2)} ms in the last (x${(last / first).toFixed(1)}, goal x2), ${(total / 1000).toFixed(1)} s in all; ` +
        `of that the page's script ${firstScript.toFixed(2)} and ${lastScript.toFixed(2)} ms (x${(lastScript / firstScript).toFixed(1)}), the rest the layout`);
      if (!result.same && !variant.html) process.exitCode = 1;
    }
    return rows;
  } finally {
    await page.close();
  }
}

// --- The program's stream ----------------------------------------------------------

// Notes, in the page, the delay of every key from its event to its handler.
function instrument() {
  window.__keyDelays = [];
  document.addEventListener('keydown', (event) => window.__keyDelays.push(performance.now() - event.timeStamp), true);
}

async function streamShares(app, variant) {
  const page = await app.context.newPage();
  await page.addInitScript(instrument);
  if (variant.html) await page.route(app.server.url + '/', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: variant.html }));
  await page.goto(app.server.url + '/');
  await page.waitForSelector('#app[data-ready]');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const shares = [];
  for (const [what, text, expect] of ANSWERS) {
    await page.evaluate(() => { window.__keyDelays = []; });
    await page.locator('#composer').fill(`Write ${what}`);
    const before = await busy();
    const t0 = await page.evaluate(() => performance.now());
    await page.locator('[data-click="send"]').click();
    await page.waitForSelector('[data-click="stop"]');
    // Typing while the answer streams (the composer keeps the focus).
    let typed = 0;
    while (await page.locator('[data-click="stop"]').count()) {
      await page.keyboard.press('x').catch(() => {});
      typed++;
      await new Promise((r) => setTimeout(r, KEY_EVERY_MS));
    }
    await page.waitForSelector('[data-click="send"]', { timeout: 600000 });
    const t1 = await page.evaluate(() => performance.now());
    const used = ((await busy()) - before) * 1000;
    const delays = await page.evaluate(() => window.__keyDelays);
    const exact = await page.locator('.msg-assistant .bubble .md').last().evaluate(new Function('el', 'expect', 'return (' + holds.toString() + ')(el, expect)'), expect);
    const share = (100 * used) / (t1 - t0);
    shares.push({ what, share });
    console.log(`${what}: stream ${(t1 - t0).toFixed(0)} ms, text ${exact ? 'whole' : 'DIFFERS'}, main-thread busy ${used.toFixed(0)} ms = ${share.toFixed(1)} % ` +
      `(x${(share / shares[0].share).toFixed(2)} of the paragraphs', goal x1.5); ${typed} keys typed, longest key delay ${Math.max(0, ...delays).toFixed(1)} ms`);
    if (!exact && !variant.html) process.exitCode = 1;
    // The next answer starts from an empty conversation.
    await page.evaluate(() => window.newChat && window.newChat());
  }
  await page.close();
  return shares;
}

async function runVariant(app, variant) {
  console.log(`--- ${variant.label}: the cost of one update (one per ${STEP} characters)`);
  await updateCosts(app.context, variant);
  console.log(`--- ${variant.label}: streamed by the program`);
  await streamShares(app, variant);
}

// STREAM=0 measures the cost of an update alone (no program is started).
async function updatesOnly() {
  const browser = await h.launchBrowser();
  try {
    if (process.env.BASELINE_PAGE) {
      console.log(`--- baseline: ${process.env.BASELINE_PAGE}: the cost of one update (one per ${STEP} characters)`);
      await updateCosts(browser.context, { html: fs.readFileSync(process.env.BASELINE_PAGE, 'utf8') });
    }
    console.log(`--- this page: the cost of one update (one per ${STEP} characters)`);
    await updateCosts(browser.context, { html: null });
  } finally {
    await browser.close();
  }
}

runMain(() => (process.env.STREAM === '0' ? updatesOnly() : runPageVariants(() => ANSWERS.map(([, text]) => answerReply(text)), runVariant)));
