'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { suite, Sse, chatScript, textAnswer, requireRoute, eventStream } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

// Each tries to run script in the page: a dialog and the sentinel tell.
const PAYLOADS = [
  '<img src=x onerror="alert(1);window.__pwned=1">',
  "');window.__pwned=1;alert(2);//",
  "\\');window.__pwned=1;alert(3);//",
];
// The payloads as the page shows them: messages are markdown, whose backslash
// before punctuation is an escape and is not shown.
const SHOWN = PAYLOADS.map((p) => p.replace(/\\(?=[!-/:-@[-`{-~])/g, ''));
// Folder names cannot hold "/": the same attacks without it.
const NAME_PAYLOADS = PAYLOADS.map((p) => p.replace(/\/\/$/, '(').replace(/\//g, ''));

async function assertUntouched(app) {
  await app.page.waitForTimeout(300); // give an injected handler the chance to run
  assert.deepEqual(app.dialogs, []);
  assert.equal(await app.page.evaluate(() => window.__pwned), undefined);
  assert.equal(app.errors.length, 0, app.errors.join('\n'));
}

describe('text from the server stays text', () => {
  it('session names and stored messages', async (t) => {
    await s.run({
      server: {
        prepare: ({ home }) => NAME_PAYLOADS.forEach((name, i) => {
          const dir = path.join(home, '.reveruroz', 'sessions', name);
          fs.mkdirSync(dir, { recursive: true });
          fs.writeFileSync(path.join(dir, 'session.json'), JSON.stringify({ messages: PAYLOADS.map((p, i) => ({ role: i % 2 ? 'assistant' : 'user', content: p })), mode: 'Agent' }));
          fs.utimesSync(path.join(dir, 'session.json'), 1700000000 + i, 1700000000 + i);
        }),
      },
    }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'GET', '/api/sessions');
      await page.locator('[data-pop="histPop"]').click();
      await page.waitForSelector('.session-row');
      assert.deepEqual((await page.locator('.session-name').allInnerTexts()).sort(), [...NAME_PAYLOADS].sort());
      const asked = [];
      page.on('request', (r) => r.url().includes('/api/sessions/') && asked.push(decodeURIComponent(new URL(r.url()).pathname.slice('/api/sessions/'.length))));
      const openHistory = async () => {
        if (!(await page.locator('#histPop.open').count())) await page.locator('[data-pop="histPop"]').click();
        await page.waitForSelector('#histPop.open .session-row');
      };
      for (const name of NAME_PAYLOADS) {
        await openHistory();
        await page.locator('.session-row').filter({ has: page.getByText(name, { exact: true }) }).click();
        await page.waitForSelector('#histPop', { state: 'hidden' }); // closed once the session loaded
        assert.equal(await page.locator('.msg').count(), 3);
        // the delete button passes the name the same way; dismissed, it deletes nothing
        await openHistory();
        await page.waitForSelector('.session-row.current');
        await page.locator('.session-row.current').hover();
        await page.locator('.session-row.current [data-click="delete-session"]').click();
        await page.mouse.click(600, 200);
      }
      assert.deepEqual(asked, NAME_PAYLOADS);
      assert.deepEqual(app.dialogs, NAME_PAYLOADS.map((n) => `Delete session "${n}"?`));
      app.dialogs.length = 0;
      assert.deepEqual(await page.locator('.msg .bubble').allInnerTexts(), SHOWN);
      await assertUntouched(app);
    });
  });

  it('workspace file names in tool output and model output', async () => {
    const listing = new Sse().toolCall(0, 'call_1', 'list_directory', '{"path": "."}').finish('tool_calls').done().reply();
    const answer = new Sse();
    for (const p of PAYLOADS) answer.content(p + '\n\n');
    answer.content('[click](javascript:window.__pwned=1)\n\n![x](x"onerror="window.__pwned=1)\n');
    await s.run({
      script: chatScript([listing, answer.finish().done().reply()]),
      server: { prepare: ({ workspace }) => NAME_PAYLOADS.forEach((n) => fs.writeFileSync(path.join(workspace, n), 'x')) },
    }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'POST', '/api/chat', { message: '' });
      await page.locator('#composer').fill('list the files');
      await page.locator('[data-click="send"]').click();
      await page.waitForSelector('[data-click="send"]', { timeout: 15000 });
      const bubble = page.locator('.msg-assistant .bubble').last();
      await bubble.locator('.block.tool .block-head').click();
      const output = await bubble.locator('.block.tool .block-body').innerText();
      // The listing is JSON text, shown as it came.
      for (const name of NAME_PAYLOADS) assert.ok(output.includes(JSON.stringify(name)), `${name} in ${output}`);
      const text = await bubble.locator('.md').last().innerText();
      for (const p of SHOWN) assert.ok(text.includes(p), `${p} in ${text}`);
      assert.equal(await bubble.locator('.md img').getAttribute('src'), 'x"onerror="window.__pwned=1');
      assert.equal(await bubble.locator('a').count(), 0);
      await assertUntouched(app);
    });
  });
});

// A page of another origin that posts to the chat route in the two ways a page
// may without asking first: fetch with a text/plain body, and a plain form.
function startOtherOrigin(target) {
  const page = `<!DOCTYPE html><html><body>
<form id="f" method="POST" action="${target}/api/chat" enctype="text/plain" target="sink">
<input name='{"message":"from a form","x":"' value='"}'></form>
<iframe name="sink"></iframe>
<script>
fetch('${target}/api/chat', { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' },
  body: JSON.stringify({ message: 'from fetch' }) }).then(() => (document.title = 'fetched'), () => (document.title = 'fetched'));
document.getElementById('f').submit();
</script></body></html>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

describe('another origin', () => {
  it('cannot start a chat with a text/plain post or a form', async (t) => {
    const app = await s.app({ script: chatScript([textAnswer('should not happen')]), open: false });
    let other = null;
    try {
      await requireRoute(app.server, 'POST', '/api/chat', { message: '' });
      other = await startOtherOrigin(app.server.url);
      const page = await app.context.newPage();
      const answers = [];
      page.on('response', (r) => r.url().endsWith('/api/chat') && answers.push(r.status()));
      await page.goto(`http://127.0.0.1:${other.address().port}/`);
      await page.waitForFunction(() => document.title === 'fetched');
      await page.waitForTimeout(700);
      await page.close();
      assert.deepEqual(app.fake.chatRequests(), [], 'the model service got no chat request');
      assert.ok(answers.every((status) => status >= 400), `answers: ${answers}`);
    } finally {
      if (other) other.close();
      await app.cleanup();
    }
  });
});
