'use strict';
// What the chat shows is what the model gets, and a chat ending in the
// background leaves what the user typed elsewhere alone.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, chatScript, textAnswer, captureChatBodies, send, idle, until, slowAnswer, eventStream, settled } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

describe('a stopped first answer', () => {
  it('keeps its session, and the follow-up reaches the model with the first exchange', async () => {
    await s.run({ script: chatScript([slowAnswer(80, 80), textAnswer('second answer')]) }, async (app) => {
      const { page, fake } = app;
      const bodies = captureChatBodies(page);
      await send(page, 'first question');
      await page.waitForFunction(() => /word3 /.test(document.querySelector('.msg-assistant .bubble')?.textContent || ''));
      await page.locator('[data-click="stop"]').click();
      await idle(page);
      const stopped = page.locator('.msg-assistant').first();
      await stopped.locator('.stopped-line').waitFor();
      await send(page, 'follow up');
      await until(() => fake.chatRequests().length === 2);
      await page.waitForFunction(() => /second answer/.test(document.querySelectorAll('.msg-assistant .bubble')[1]?.textContent || ''));
      await idle(page);
      assert.equal(bodies.length, 2);
      assert.match(bodies[0].session, /^chat_\d+_[0-9a-f]{6}$/);
      assert.equal(bodies[1].session, bodies[0].session);
      // The model's second request holds the first question, the answer as far as
      // it had come, and the follow-up.
      const sent = JSON.parse(fake.chatRequests()[1].body).messages.filter((m) => m.role !== 'system');
      assert.deepEqual(sent.map((m) => m.role), ['user', 'assistant', 'user']);
      assert.equal(sent[0].content, 'first question');
      assert.match(sent[1].content, /^word0 word1 word2 word3 /);
      assert.equal(sent[2].content, 'follow up');
      // The page shows what was kept: the words that arrived and the mark.
      const shownWords = (await stopped.locator('.md').innerText()).trim();
      assert.equal(sent[1].content.trim(), shownWords);
      assert.equal(await stopped.locator('.stopped-line').innerText(), 'Stopped');
    });
  });
  it('"New Chat" while an answer streams starts a session of its own', async () => {
    await s.run({ script: chatScript([slowAnswer(40, 60), textAnswer('fresh')]) }, async (app) => {
      const { page } = app;
      const bodies = captureChatBodies(page);
      const finished = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/chat').then((r) => r.finished());
      await send(page, 'first');
      await page.waitForFunction(() => /word2 /.test(document.querySelector('.msg-assistant .bubble')?.textContent || ''));
      await page.locator('[data-pop="histPop"]').click();
      await page.locator('[data-click="new-chat"]').click();
      await finished; // the stopped stream's "done" arrives after the new chat began
      assert.equal(await page.locator('.msg').count(), 0);
      await send(page, 'second');
      await until(() => bodies.length === 2);
      await idle(page);
      assert.notEqual(bodies[1].session, bodies[0].session);
      assert.equal(await page.locator('.msg').count(), 2);
    });
  });
});

describe('context media', () => {
  it('an image removed from the asset bar is not sent again', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const bodies = captureChatBodies(page);
      const answers = [
        eventStream([
          { type: 'media_start', media_type: 'image', prompt: 'a cat' },
          { type: 'media_done', media_type: 'image', success: true, urls: [{ url: '/uploads/cat.png', type: 'image' }] },
          { type: 'done', success: true, session: 'chat_1_aaaaaa' },
        ]),
        eventStream([{ type: 'done', success: true, session: 'chat_1_aaaaaa' }]),
      ];
      await page.route(app.server.url + '/api/chat', (route) =>
        route.fulfill({ status: 200, contentType: 'text/event-stream', body: answers.shift() || answers[0] }));
      await send(page, 'draw a cat');
      await idle(page);
      await page.waitForSelector('#assetBar .asset-thumb');
      await page.locator('#assetBar .asset-thumb').hover();
      await page.locator('#assetBar [data-click="asset-remove"]').click();
      assert.equal(await page.locator('#assetBar .asset-thumb').count(), 0);
      assert.equal(await page.locator('.media-toggle').innerText(), 'Use in context');
      await send(page, 'and now?');
      await until(() => bodies.length === 2);
      await idle(page);
      assert.ok(!('context_media' in bodies[1]), JSON.stringify(bodies[1].context_media));
      // The asset list coming back after the chat does not bring it back either.
      await settled(page);
      assert.equal(await page.locator('#assetBar .asset-thumb').count(), 0);
    });
  });

  it('the bar and the message toggle agree on what is in context', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const bodies = captureChatBodies(page);
      const answers = [
        eventStream([
          { type: 'media_done', media_type: 'image', success: true, urls: [{ url: '/uploads/cat.png', type: 'image' }] },
          { type: 'done', success: true, session: 'chat_1_bbbbbb' },
        ]),
      ];
      const plain = eventStream([{ type: 'done', success: true, session: 'chat_1_bbbbbb' }]);
      await page.route(app.server.url + '/api/chat', (route) =>
        route.fulfill({ status: 200, contentType: 'text/event-stream', body: answers.shift() || plain }));
      const sentUrls = () => (bodies[bodies.length - 1].context_media || []).map((m) => m.url);
      const ask = async (text) => {
        const count = bodies.length;
        await send(page, text);
        await until(() => bodies.length === count + 1);
        await idle(page);
        return sentUrls();
      };
      await send(page, 'draw a cat');
      await idle(page);
      await page.waitForSelector('#assetBar .asset-thumb');
      // Removed from the bar, then switched back on at the message: back in the bar and sent.
      await page.locator('#assetBar .asset-thumb').hover();
      await page.locator('#assetBar [data-click="asset-remove"]').click();
      await page.locator('.media-toggle').click();
      assert.equal(await page.locator('.media-toggle').innerText(), 'In context');
      assert.equal(await page.locator('#assetBar .asset-count').innerText(), '1/1 active');
      assert.deepEqual(await ask('with the cat'), ['/uploads/cat.png']);
      // Off in the bar: the toggle says so and nothing is sent.
      await page.locator('#assetBar .asset-thumb').click();
      assert.equal(await page.locator('.media-toggle').innerText(), 'Use in context');
      assert.deepEqual(await ask('without it'), []);
      // Off at the message: the bar shows it dimmed.
      await page.locator('#assetBar .asset-thumb').click();
      await page.locator('.media-toggle').click();
      assert.equal(await page.locator('#assetBar .asset-count').innerText(), '0/1 active');
      assert.deepEqual(await ask('still without'), []);
    });
  });

  it('a dimmed message says that the model still sees it', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await page.route(app.server.url + '/api/chat', (route) =>
        route.fulfill({ status: 200, contentType: 'text/event-stream', body: eventStream([{ type: 'content_delta', content: 'hi' }, { type: 'done', success: true }]) }));
      await send(page, 'hello');
      await idle(page);
      await page.locator('.msg-user').hover();
      assert.match(await page.locator('[data-click="msg-exclude"]').getAttribute('title'), /still sees it/);
      await page.locator('[data-click="msg-exclude"]').click();
      assert.equal(await page.locator('.msg-user .msg-label').innerText(), "You\ndimmed in this view, still in the model's context");
    });
  });
});

describe('scrolling', () => {
  it('an image that loads after the answer ended still brings the list to its end', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
      let release;
      const held = new Promise((r) => (release = r));
      await page.route(app.server.url + '/uploads/tall.png', async (route) => {
        await held;
        route.fulfill({ status: 200, contentType: 'image/png', body: png });
      });
      await page.addStyleTag({ content: '.md-media img { height: 400px; width: 400px; }' });
      const text = Array.from({ length: 20 }, (_, i) => `Paragraph ${i}.`).join('\n\n') + '\n\n![tall](/uploads/tall.png)';
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: eventStream([{ type: 'content_delta', content: text }, { type: 'done', success: true }]) }));
      await send(page, 'show me');
      await idle(page);
      release();
      await page.waitForFunction(() => document.querySelector('.md-media img').complete);
      await page.waitForFunction(() => {
        const list = document.getElementById('chatMessages');
        return list.scrollHeight - list.scrollTop - list.clientHeight < 2;
      }, null, { timeout: 3000 });
    });
  });
});

describe('typing while a chat ends', () => {
  it('a half-typed note stays in the open notes popover, and the composer caret stays put', async () => {
    await s.run({ script: chatScript([slowAnswer(12, 100), slowAnswer(12, 100)]) }, async (app) => {
      const { page } = app;
      await send(page, 'first');
      await page.locator('[data-pop="notesPop"]').click();
      await page.locator('[data-click="note-input"]').click();
      await page.locator('#noteInput').pressSequentially('half a no');
      await idle(page);
      assert.ok(await page.locator('#notesPop').isVisible());
      assert.equal(await page.locator('#noteInput').inputValue(), 'half a no');
      assert.ok(await page.evaluate(() => document.activeElement.id === 'noteInput'));
      await page.keyboard.type('te');
      await page.keyboard.press('Enter');
      assert.deepEqual(await page.locator('#notesPop .note-text').allInnerTexts(), ['half a note']);
      // In the composer: the caret at the start stays at the start over the end of a chat.
      await send(page, 'second');
      await page.locator('#composer').click();
      await page.keyboard.type('hello world');
      await page.keyboard.press('Home');
      await idle(page);
      await page.keyboard.type('X');
      assert.equal(await page.locator('#composer').inputValue(), 'Xhello world');
    });
  });
});

describe('a chat that ends on another view', () => {
  it('leaves typed settings, the focus and the tools form alone', async () => {
    await s.run({ script: chatScript([slowAnswer(20, 100)]) }, async (app) => {
      const { page } = app;
      const finished = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/chat').then((r) => r.finished());
      await send(page, 'take your time');
      await page.waitForSelector('[data-click="stop"]');
      await page.evaluate(() => window.navigate('/settings'));
      await page.locator('#workspaceDir').fill('/typed/while/chatting');
      await page.locator('#xaiKey').click();
      await page.keyboard.type('xai-typed');
      await finished;
      await settled(page);
      assert.equal(await page.locator('#workspaceDir').inputValue(), '/typed/while/chatting');
      assert.equal(await page.locator('#xaiKey').inputValue(), 'xai-typed');
      assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'xaiKey');
      await page.keyboard.type('!');
      assert.equal(await page.locator('#xaiKey').inputValue(), 'xai-typed!');
      // The chat's answer is there when the chat view comes back.
      await page.evaluate(() => window.navigate('/'));
      await page.waitForFunction(() => /word19/.test(document.querySelector('.msg-assistant .bubble')?.textContent || ''));
    });
  });

  it('a failed tool generation keeps the form as typed', async () => {
    await s.run({ page: { hash: '#/tools' } }, async (app) => {
      const { page } = app;
      await page.route(app.server.url + '/api/tools/generate', (route) =>
        route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"model unavailable"}' }));
      await page.locator('[data-tab="create"]').click();
      await page.locator('#toolName').fill('custom_shout');
      await page.locator('#toolDesc').fill('Shouts its input back');
      await page.locator('[data-click="tool-generate"]').click();
      await page.waitForSelector('.toast-error', { hasText: 'model unavailable' });
      await page.waitForSelector('[data-click="tool-generate"]');
      assert.equal(await page.locator('#toolName').inputValue(), 'custom_shout');
      assert.equal(await page.locator('#toolDesc').inputValue(), 'Shouts its input back');
    });
  });
});
