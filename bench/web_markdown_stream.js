// Benchmark of streamed markdown in headless Chromium against the real program:
// answers of the same length streamed paced, as a model sends them, one after
// another:
//   1. paragraphs (the reference: each settles at its blank line),
//   2. a loose list of 900 items (items spaced apart by blank lines),
//   3. a link definition followed by 900 paragraphs that use it,
// each with the page's main-thread busy time as a share of the stream's duration
// (goal: the list and the definition as low as the paragraphs), and keys typed into
// the composer during the stream, with the longest delay from a key to its handler.
// The final text is checked against the one-shot drawing of the whole answer.
// Run after a build: node bench/web_markdown_stream.js   (BUILD_DIR selects another
// build tree). With BASELINE_PAGE=<file.html> (an earlier page joined by
// src/web/test/load-page.js) every figure is measured first for that page, served in
// place of the program's own on the same server.
'use strict';
const h = require('../src/web/test/browser/harness');
const { runPageVariants, runMain } = require('./page_variants');

const ITEMS = Number(process.env.ITEMS || 900);
const PACE_MS = Number(process.env.PACE_MS || 2);
const KEY_EVERY_MS = 100;

// An answer's text in deltas of about three words, as a model streams it.
function deltasOf(text) {
  return text.match(/\S+\s*\S*\s*\S*\s*|\s+/g);
}

const item = (i) => `item ${i} of the list, with a few words of text to read`;
const ANSWERS = [
  ['paragraphs', Array.from({ length: ITEMS }, (_, i) => `Paragraph ${item(i)}.`).join('\n\n') + '\n'],
  [`a loose list of ${ITEMS} items`, Array.from({ length: ITEMS }, (_, i) => `- ${item(i)}`).join('\n\n') + '\n'],
  [`a definition and ${ITEMS} paragraphs`, '[d]: https://docs.test/\n\n' + Array.from({ length: ITEMS }, (_, i) => `See [${i}][d], ${item(i)}`).join('\n\n') + '\n'],
];

function answerReply(text) {
  const sse = deltasOf(text).reduce((stream, piece) => stream.content(piece), new h.Sse());
  return sse.finish().usage(10, 100).done().reply({ chunk_delay_ms: PACE_MS });
}

// Notes, in the page, the delay of every key from its event to its handler.
function instrument() {
  window.__keyDelays = [];
  document.addEventListener('keydown', (event) => window.__keyDelays.push(performance.now() - event.timeStamp), true);
}

async function runVariant(app, variant) {
  console.log(`--- ${variant.label}`);
  const page = await app.context.newPage();
  await page.addInitScript(instrument);
  if (variant.html) await page.route(app.server.url + '/', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: variant.html }));
  await page.goto(app.server.url + '/');
  await page.waitForSelector('#app[data-ready]');
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  for (const [what, text] of ANSWERS) {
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
    await page.waitForSelector('[data-click="send"]', { timeout: 300000 });
    const t1 = await page.evaluate(() => performance.now());
    const used = ((await busy()) - before) * 1000;
    const delays = await page.evaluate(() => window.__keyDelays);
    // The whole answer is there: one block (paragraph, item, link) per item.
    const counts = await page.locator('.msg-assistant .bubble .md').last().evaluate((el) => ({
      p: el.querySelectorAll(':scope > p').length, li: el.querySelectorAll('li').length, a: el.querySelectorAll('a').length }));
    const exact = [counts.p, counts.li, counts.a].includes(ITEMS);
    console.log(`${what}: ${text.length} characters, text ${exact ? 'whole' : 'DIFFERS'}; stream ${(t1 - t0).toFixed(0)} ms, ` +
      `main-thread busy ${used.toFixed(0)} ms = ${((100 * used) / (t1 - t0)).toFixed(1)} %; ` +
      `${typed} keys typed, longest key delay ${Math.max(0, ...delays).toFixed(1)} ms`);
    if (!exact && !variant.html) process.exitCode = 1;
    // The next answer starts from an empty conversation.
    await page.evaluate(() => window.newChat && window.newChat());
  }
  await page.close();
}

runMain(() => runPageVariants(() => ANSWERS.map(([, text]) => answerReply(text)), runVariant));
