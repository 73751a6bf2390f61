'use strict';
// What the page says is what happened: refused deletes, cut answers, views of a
// server that changed or went away, and state shared by two tabs.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, Sse, chatScript, textAnswer, slowAnswer, eventStream, writeSession, send, idle, openPage, requireRoute } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

const SAVED = [{ role: 'user', content: 'kept question' }, { role: 'assistant', content: 'kept answer' }];

describe('sessions in use', () => {
  it('a delete the server refuses shows its error and keeps the conversation', async () => {
    await s.run({
      script: chatScript([slowAnswer(400, 25), textAnswer('ok')]),
      server: { prepare: ({ home }) => writeSession(home, 'busy', SAVED) },
      page: { onDialog: (d) => d.accept() },
    }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'GET', '/api/sessions/busy');
      // Another tab runs a chat of the session.
      const other = await openPage(app.context, app.server);
      await other.page.evaluate(() => window.loadSession('busy'));
      await other.page.waitForSelector('.msg-user >> text=kept question');
      await send(other.page, 'long task');
      await other.page.waitForSelector('.msg-assistant .bubble >> text=word0');
      await page.evaluate(() => window.loadSession('busy'));
      await page.waitForSelector('.msg-user >> text=kept question');
      await page.evaluate(() => window.deleteSession('busy'));
      await page.waitForSelector('.toast-error >> text=Could not delete the session');
      assert.match(await page.locator('.toast-error').first().innerText(), /in use/);
      assert.equal(await page.locator('.msg-user', { hasText: 'kept question' }).count(), 1);
      const list = await (await fetch(app.server.url + '/api/sessions')).json();
      assert.ok(list.some((entry) => entry.name === 'busy'), JSON.stringify(list));
      await other.page.locator('[data-click="stop"]').click();
      await idle(other.page);
      await other.page.close();
    });
  });
});

describe('answers that did not end', () => {
  // Streams of the chat route as the page reads them: the answer must say it is
  // incomplete, or not, as the stream says.
  const cases = [
    ['a stream that closes before "done"', [{ type: 'content_delta', content: 'half an ans' }], /Incomplete: the connection closed/],
    ['an answer the model cut at its limit', [{ type: 'content_delta', content: 'long answer' }, { type: 'done', success: true, finish_reason: 'length' }], /Incomplete: the model stopped at its output limit/],
    ['a whole answer', [{ type: 'content_delta', content: 'whole' }, { type: 'done', success: true }], null],
  ];
  it('a cut answer is shown as cut', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const streams = cases.map(([, events]) => eventStream(events));
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: streams.shift() }));
      for (const [what, , cut] of cases) {
        await send(page, what);
        await idle(page);
        const bubble = page.locator('.msg-assistant .bubble').last();
        if (cut) assert.match(await bubble.locator('.cut-line').innerText(), cut, what);
        else assert.equal(await bubble.locator('.cut-line').count(), 0, what);
      }
    });
  });

  it('a model stream that stops without its end is not labelled as the output limit', async () => {
    // The model service sends text and closes the stream without a finish reason or [DONE].
    const unended = new Sse().content('The first part').reply();
    await s.run({ script: chatScript([unended]) }, async (app) => {
      const { page } = app;
      await send(page, 'go');
      await idle(page);
      const bubble = page.locator('.msg-assistant .bubble').last();
      assert.equal(await bubble.locator('.cut-line').innerText(), "Incomplete: the model's stream ended before the model said the answer was finished");
      assert.equal(await bubble.locator('.md').innerText(), 'The first part');
    });
  });
});

describe('views of a server that changed or went away', () => {
  it('Tools read again when shown: a list missed while the server was away comes back', async () => {
    await s.run({ page: { hash: '#/tools' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('[data-tab="builtin"]');
      const full = await page.locator('[data-tab="builtin"]').innerText();
      await page.evaluate(() => window.navigate('/'));
      await page.route(app.server.url + '/api/tools', (route) => route.abort('connectionrefused'));
      await page.evaluate(() => window.navigate('/tools'));
      await page.waitForSelector('.view-empty >> text=Could not load the tools: the server is unreachable');
      assert.equal(await page.locator('[data-tab="builtin"]').count(), 0, 'no "Built-in (0)"');
      await page.unroute(app.server.url + '/api/tools');
      await page.evaluate(() => window.navigate('/'));
      await page.evaluate(() => window.navigate('/tools'));
      await page.waitForSelector('[data-tab="builtin"]');
      assert.equal(await page.locator('[data-tab="builtin"]').innerText(), full);
    });
  });

  it('with the server gone, Logs keeps its entries and the page says once that the server is unreachable', async () => {
    await s.run({ page: { hash: '#/logs' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('#logList .log-row');
      const rows = await page.locator('#logList .log-row').count();
      let failed = 0;
      page.on('requestfailed', (r) => r.url().includes('/api/logs') && failed++);
      // Every notification shown from now on (each goes after a few seconds).
      await page.evaluate(() => {
        window.__toasts = [];
        new MutationObserver((list) => list.forEach((m) => m.addedNodes.forEach((n) => window.__toasts.push(n.textContent))))
          .observe(document.getElementById('toasts'), { childList: true });
      });
      await app.server.stop();
      await page.waitForSelector('#logFoot >> text=The server is unreachable', { timeout: 15000 });
      // Two more polls fail after the first.
      for (let waited = 0; failed < 3 && waited < 20000; waited += 100) await page.waitForTimeout(100);
      assert.ok(failed >= 3, `${failed} failed polls`);
      assert.equal(await page.locator('#logList .log-row').count(), rows);
      assert.deepEqual(await page.evaluate(() => window.__toasts), ['The server is unreachable']);
    });
  });

  it('Assets read the gallery again each time they are shown', async () => {
    await s.run({ page: { hash: '#/assets' } }, async (app) => {
      const { page } = app;
      let reads = 0;
      page.on('request', (r) => new URL(r.url()).pathname === '/api/assets' && reads++);
      await page.waitForSelector('.view-head >> text=Assets');
      for (const round of [1, 2]) {
        await page.evaluate(() => window.navigate('/'));
        await page.evaluate(() => window.navigate('/assets'));
        for (let waited = 0; reads < round && waited < 10000; waited += 50) await page.waitForTimeout(50);
        assert.equal(reads, round, `shown again ${round} times, read ${reads} times`);
        await page.waitForSelector('.view-head >> text=Assets');
      }
    });
  });
});

describe('two tabs of the page', () => {
  const addNote = async (page, text) => {
    if (!(await page.locator('#notesPop.open').count())) await page.locator('[data-pop="notesPop"]').click();
    await page.locator('[data-click="note-input"]').click();
    await page.locator('#noteInput').fill(text);
    await page.keyboard.press('Enter');
  };

  it('notes added in each tab are kept and sent by both', async () => {
    await s.run({}, async (app) => {
      const first = app.page;
      const second = (await openPage(app.context, app.server)).page;
      await addNote(first, 'note of tab one');
      await addNote(second, 'note of tab two');
      const stored = await first.evaluate(() => JSON.parse(localStorage.getItem('qvx_notes')).map((n) => n.text));
      assert.deepEqual(stored, ['note of tab one', 'note of tab two']);
      await first.waitForFunction(() => document.querySelectorAll('#notesGroup .note-row').length === 2);
      const bodies = [];
      first.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/chat') && bodies.push(JSON.parse(r.postData())));
      await send(first, 'hello');
      await idle(first);
      assert.deepEqual(bodies[0].notes, ['note of tab one', 'note of tab two']);
      await second.close();
    });
  });

  it('a draft survives the reload of its tab whatever another tab typed or sent', async () => {
    await s.run({ script: chatScript([textAnswer('ok'), textAnswer('ok')]) }, async (app) => {
      const first = app.page;
      const second = (await openPage(app.context, app.server)).page;
      await first.locator('#composer').fill('draft of tab one');
      await first.locator('#composer').type('!');
      await second.locator('#composer').type('other');
      await send(second, 'sent from two');
      await idle(second);
      await first.reload();
      await first.waitForSelector('#app[data-ready]');
      assert.equal(await first.locator('#composer').inputValue(), 'draft of tab one!');
      await second.close();
    });
  });
});

describe('choosing the view already shown', () => {
  for (const width of [1280, 390]) {
    it(`keeps what is typed in Settings (${width} px)`, async () => {
      await s.run({ page: { hash: '#/settings', width, height: width === 390 ? 844 : 800 } }, async (app) => {
        const { page } = app;
        await page.locator('#xaiKey').fill('xai-typed-not-saved');
        await page.locator('#workspaceDir').fill('/typed/dir');
        if (width === 390) await page.locator('.menu-btn').click();
        await page.locator('.nav-link[data-route="/settings"]').click();
        assert.equal(await page.locator('#xaiKey').inputValue(), 'xai-typed-not-saved');
        assert.equal(await page.locator('#workspaceDir').inputValue(), '/typed/dir');
        if (width === 390) assert.equal(await page.locator('#sidebar').getAttribute('class'), 'sidebar');
      });
    });
  }
});
