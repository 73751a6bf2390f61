'use strict';
// A chat that fails shows that it failed, whenever it fails and however the
// conversation is shown again.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, Sse, chatScript, textAnswer, send, idle, slowAnswer, eventStream } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

describe('an answer cut off mid-stream', () => {
  it('keeps its text, shows the error under it and notifies it', async () => {
    // The model service stops sending after some text, without ending its stream.
    const cut = new Sse().content('The first half ').content('of the answer').reply({ drop_after_chunks: true });
    await s.run({ script: chatScript([cut]) }, async (app) => {
      const { page } = app;
      await send(page, 'tell me');
      await idle(page);
      const bubble = page.locator('.msg-assistant .bubble');
      await bubble.locator('.error-line').waitFor();
      const error = await bubble.locator('.error-line').innerText();
      assert.match(error, /^Error: \S/);
      assert.match(await bubble.locator('.md').innerText(), /The first half of the answer/);
      // Under the text, and no cursor or spinner left to look as if more comes.
      assert.deepEqual(await bubble.evaluate((b) => [...b.querySelectorAll('.md, .error-line')].map((e) => e.className)), ['md', 'error-line']);
      assert.equal(await bubble.locator('.cursor, .spinner').count(), 0);
      const toast = page.locator('.toast-error', { hasText: 'Chat error: ' });
      await toast.waitFor();
      assert.equal(await toast.innerText(), 'Chat error: ' + error.slice('Error: '.length));
    });
  });

  it('a canned "done" with success false shows its own error text; without text, as the text', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const streams = [
        [{ type: 'content_delta', content: 'partial text' },
          { type: 'done', success: false, error: 'The connection was closed before the whole answer arrived' }],
        [{ type: 'done', success: false, error: 'HTTP 500: busy' }],
      ];
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: eventStream(streams.shift()) }));
      await send(page, 'one');
      await idle(page);
      const first = page.locator('.msg-assistant').nth(0);
      assert.equal(await first.locator('.error-line').innerText(), 'Error: The connection was closed before the whole answer arrived');
      assert.equal(await first.locator('.md').innerText(), 'partial text');
      await page.locator('.toast-error', { hasText: 'Chat error: The connection was closed before the whole answer arrived' }).waitFor();
      await send(page, 'two');
      await idle(page);
      const second = page.locator('.msg-assistant').nth(1);
      assert.equal(await second.locator('.md').innerText(), 'Error: HTTP 500: busy');
      assert.equal(await second.locator('.error-line').count(), 0);
    });
  });
});

describe('what a failed chat says', () => {
  it('the server\'s error is shown as written, not read as markdown', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const error = 'key xa***ey is _bad_: see [docs](https://a.test) or `x`\n\n# not a heading';
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: eventStream([{ type: 'done', success: false, error }]) }));
      await send(page, 'hi');
      await idle(page);
      const text = page.locator('.msg-assistant .bubble .md');
      assert.equal(await text.innerText(), 'Error: key xa***ey is _bad_: see [docs](https://a.test) or `x`\n# not a heading');
      assert.equal(await text.locator('a, code, h1, strong, em em').count(), 0);
    });
  });

  it('a chat sent while the server is down says that the server could not be reached', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await page.route(app.server.url + '/api/chat', (route) => route.abort('connectionrefused'));
      await send(page, 'hi');
      await idle(page);
      assert.equal(await page.locator('.msg-assistant .bubble .md').innerText(), 'Error: the server could not be reached');
      await page.locator('.toast-error', { hasText: 'Chat error: the server could not be reached' }).waitFor();
      assert.ok(!(await page.locator('.toast').allInnerTexts()).some((t) => /Failed to fetch/.test(t)));
    });
  });

  it('a chat without a key names the ways to give one', async () => {
    await s.run({ server: { apiKey: '' } }, async (app) => {
      const { page } = app;
      await send(page, 'hi');
      await idle(page);
      const text = await page.locator('.msg-assistant .bubble .md').innerText();
      for (const fix of ['XAI_API_KEY', '--set-api-key', '--set-platform-key', 'Settings']) assert.ok(text.includes(fix), `${fix} in ${text}`);
    });
  });
});

describe('a session deleted while its chat runs', () => {
  it('stops the chat first and stays deleted when the chat would have ended', async () => {
    await s.run({ script: chatScript([textAnswer('first answer'), slowAnswer(80, 80)]), page: { onDialog: (d) => d.accept() } }, async (app) => {
      const { page, server } = app;
      await send(page, 'one');
      await idle(page);
      const chatEnded = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/chat').then((r) => r.finished());
      await send(page, 'two');
      await page.waitForFunction(() => /word3 /.test(document.querySelectorAll('.msg-assistant .bubble')[1]?.textContent || ''));
      await page.locator('[data-pop="histPop"]').click();
      const row = page.locator('#sessionList .session-row');
      await row.first().waitFor();
      const name = await row.first().getAttribute('data-name');
      assert.ok(await page.locator('[data-click="stop"]').count(), 'the chat still runs');
      await row.first().hover();
      await row.first().locator('[data-click="delete-session"]').click();
      // The chat is stopped at once, the conversation emptied, the list reloaded.
      await idle(page);
      await page.waitForFunction(() => /No sessions yet/.test(document.getElementById('sessionList')?.textContent || ''), null, { timeout: 10000 });
      assert.equal(await page.locator('.msg').count(), 0);
      await chatEnded;
      // Longer than the answer would have run: the server has not saved it again.
      await page.waitForTimeout(7000);
      const listed = await (await fetch(server.url + '/api/sessions')).json();
      assert.deepEqual(listed.map((x) => x.name).filter((n) => n === name), []);
      assert.equal((await fetch(server.url + '/api/sessions/' + encodeURIComponent(name))).status, 404);
    });
  });
});

describe('a failed tool', () => {
  it('shows "Failed" live and after the session is loaded again', async () => {
    const toolTurn = new Sse().toolCall(0, 'call_1', 'read_file', '{"path":"missing.txt"}').finish('tool_calls').usage(10, 2).done().reply();
    await s.run({ script: chatScript([toolTurn, textAnswer('There is no such file.')]) }, async (app) => {
      const { page, server } = app;
      await send(page, 'read missing.txt');
      await idle(page);
      const status = page.locator('.msg-assistant .block.tool .tool-status');
      assert.equal(await status.innerText(), 'Failed');
      const name = await page.evaluate(() => fetch('/api/sessions').then((r) => r.json()).then((l) => l[0].name));
      const stored = await (await fetch(server.url + '/api/sessions/' + encodeURIComponent(name))).json();
      const toolMessage = stored.messages.find((m) => m.role === 'tool');
      assert.ok('error' in JSON.parse(toolMessage.content), toolMessage.content);
      // After a reload the stored result is all there is.
      await page.reload();
      await page.waitForSelector('#app[data-ready]');
      await page.locator('[data-pop="histPop"]').click();
      await page.locator(`#sessionList .session-row[data-name="${name}"]`).click();
      await page.waitForSelector('.msg-assistant .block.tool');
      assert.equal(await page.locator('.msg-assistant .block.tool .tool-status').innerText(), 'Failed');
    });
  });
});
