// Benchmark of the web client in headless Chromium against the real program:
//   1. time from navigation to the first rendered chat view (median of several loads);
//   2. a 5,000-delta answer streamed as fast as the fake service sends it: the final
//      text checked exactly, the page's main-thread busy time, and the time from the
//      answer's last byte to the last frame that changed the message;
//   3. paced answers of 2,500 and 5,000 deltas (one every PACE_MS, as a model sends
//      them): the page's main-thread busy time as a share of the stream's duration
//      (goal < 20 % for 5,000) and per delta (flat when the work is linear).
// Run after a build: node bench/web_page.js   (BUILD_DIR selects another build tree)
// With BASELINE_PAGE=<file.html> (for example an earlier page joined by
// src/web/test/load-page.js) every figure is measured first for that page, served
// in place of the program's own on the same server, as the run's baseline.
'use strict';
const h = require('../src/web/test/browser/harness');
const { runPageVariants, runMain } = require('./page_variants');
const { median } = h;

const LOADS = 10;
const DELTAS = 5000;
const PACE_MS = Number(process.env.PACE_MS || 2);
const PACED = [2500, 5000];

// Notes, inside the page, when the chat view first exists and when the last
// assistant bubble last changed.
function instrument() {
  const observer = new MutationObserver(() => {
    if (!window.__firstChat && document.getElementById('composer')) window.__firstChat = performance.now();
    if (!window.__ready && document.querySelector('#app[data-ready]')) window.__ready = performance.now();
    const bubbles = document.querySelectorAll('.msg-assistant .bubble');
    const last = bubbles[bubbles.length - 1];
    if (last && last.textContent !== window.__lastText) {
      window.__lastText = last.textContent;
      window.__lastChange = performance.now();
    }
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
}

function answerDeltas(count) {
  const pieces = [];
  for (let i = 0; i < (count || DELTAS); i++) pieces.push(i % 100 === 99 ? `w${i}\n\n` : `w${i} `);
  return pieces;
}

// The chat answers of one variant's run, in the order it asks for them.
function variantReplies() {
  const answer = (list) => list.reduce((stream, piece) => stream.content(piece), new h.Sse()).finish().usage(10, list.length).done();
  return [answer(answerDeltas()).reply(), ...PACED.map((n) => answer(answerDeltas(n)).reply({ chunk_delay_ms: PACE_MS }))];
}

async function runVariant(app, variant) {
  console.log(`--- ${variant.label}`);
  const pieces = answerDeltas();
  {
    // 1. First render of the chat view.
    const page = await app.context.newPage();
    await page.addInitScript(instrument);
    if (variant.html) await page.route(app.server.url + '/', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: variant.html }));
    const firsts = [];
    const readies = [];
    const documents = [];
    for (let i = 0; i < LOADS; i++) {
      await page.goto(app.server.url + '/');
      await page.waitForFunction(() => window.__firstChat && window.__ready);
      const t = await page.evaluate(() => [window.__firstChat, window.__ready, performance.getEntriesByType('navigation')[0].responseEnd]);
      firsts.push(t[0]);
      readies.push(t[1]);
      documents.push(t[2]);
    }
    const range = (v) => `median ${median(v).toFixed(1)} ms (min ${Math.min(...v).toFixed(1)}, max ${Math.max(...v).toFixed(1)})`;
    console.log(`over ${LOADS} loads: document received ${range(documents)}; first chat view ${range(firsts)} (goal < 150 ms); ` +
      `start-up done (status, models, account) ${range(readies)}`);

    // 2. The long answer.
    await h.requireRoute(app.server, 'POST', '/api/chat', { message: '' });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    const busyBefore = await busy();
    await page.locator('#composer').fill('Count to five thousand');
    const started = await page.evaluate(() => performance.now());
    await page.locator('[data-click="send"]').click();
    await page.waitForSelector('[data-click="send"]', { timeout: 120000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const busyMs = (await busy()) - busyBefore;
    const timing = await page.evaluate(() => {
      const entries = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/chat'));
      const chat = entries[entries.length - 1];
      return { lastByte: chat.responseEnd, lastChange: window.__lastChange };
    });
    const shown = await page.locator('.msg-assistant .bubble .md').evaluateAll((els) => els.map((e) => e.innerText).join('\n'));
    const expected = pieces.join('').split('\n\n').map((p) => p.trim()).filter(Boolean).join('\n');
    const normalise = (t) => t.split('\n').map((l) => l.trim()).filter(Boolean).join('\n');
    const exact = normalise(shown) === normalise(expected);
    console.log(`5,000-delta answer: text ${exact ? 'exact' : 'DIFFERS'}; stream ${(timing.lastByte - started).toFixed(0)} ms from send to last byte; ` +
      `last frame ${(timing.lastChange - timing.lastByte).toFixed(1)} ms after the last byte (goal < 500 ms); main-thread busy ${(busyMs * 1000).toFixed(0)} ms`);
    // 3. Paced answers: busy time against the stream's duration.
    for (const count of PACED) {
      const before = await busy();
      await page.locator('#composer').fill('Count again');
      const t0 = await page.evaluate(() => performance.now());
      await page.locator('[data-click="send"]').click();
      await page.waitForSelector('[data-click="send"]', { timeout: 120000 });
      const t1 = await page.evaluate(() => performance.now());
      const used = ((await busy()) - before) * 1000;
      const share = (100 * used) / (t1 - t0);
      console.log(`${count} deltas paced ${PACE_MS} ms: stream ${(t1 - t0).toFixed(0)} ms, main-thread busy ${used.toFixed(0)} ms = ` +
        `${share.toFixed(1)} % (goal < 20 %), ${((1000 * used) / count).toFixed(1)} us per delta`);
    }
    await page.close();
    if (!exact && !variant.html) process.exitCode = 1;
  }
}

runMain(() => runPageVariants(() => variantReplies(), runVariant));
