'use strict';
// Access: names, states and live regions for assistive technology, text
// direction, and the phone layout of tool blocks and notifications.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, eventStream, send, idle } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

const ANSWER = [
  { type: 'thinking_delta', content: 'pondering' },
  { type: 'thinking_done' },
  { type: 'tool_start', name: 'custom_echo', arguments: { text: 'x' } },
  { type: 'tool_done', name: 'custom_echo', success: false, result: '{"error":"boom"}' },
  { type: 'content_delta', content: 'مرحبا بالعالم' },
  { type: 'done', success: true },
];

async function answerWith(app, events) {
  await app.page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: eventStream(events) }));
}

describe('names, states and live regions', () => {
  it('block headers say whether they are open; controls have names; messages, notes and the composer take their direction from their text', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await answerWith(app, ANSWER);
      await send(page, 'שלום');
      await idle(page);
      const bubble = page.locator('.msg-assistant .bubble').last();
      for (const kind of ['thinking', 'tool']) {
        const head = bubble.locator(`.block.${kind} .block-head`);
        assert.equal(await head.getAttribute('aria-expanded'), 'false', kind);
        await head.click();
        assert.equal(await head.getAttribute('aria-expanded'), 'true', kind);
        await head.click();
        assert.equal(await head.getAttribute('aria-expanded'), 'false', kind);
      }
      assert.equal(await page.locator('.msg-user .bubble').getAttribute('dir'), 'auto');
      assert.equal(await bubble.getAttribute('dir'), 'auto');
      assert.equal(await page.locator('#composer').getAttribute('dir'), 'auto');
      // The message's paragraph takes its direction from its own text.
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.msg-user .bubble .md p')).direction), 'rtl');
      // Live regions: the conversation and the notifications.
      assert.equal(await page.locator('#chatMessages').getAttribute('role'), 'log');
      assert.equal(await page.locator('#toasts').getAttribute('aria-live'), 'polite');
      assert.equal(await bubble.getAttribute('aria-busy'), null, 'a finished answer is not busy');
      // Accessible names of the controls that had none.
      const named = [
        ['.chat-toolbar select[data-model-select]', 'Model'],
        ['#composer', 'Message'],
      ];
      for (const [selector, name] of named) assert.equal(await page.locator(selector).getAttribute('aria-label'), name, selector);
      // The popover buttons say from the start whether their popover is open.
      const expanded = () => page.locator('[data-pop]').evaluateAll((buttons) => buttons.map((b) => b.dataset.pop + ':' + b.getAttribute('aria-expanded')));
      assert.deepEqual(await expanded(), ['histPop:false', 'notesPop:false', 'inputSettingsPop:false']);
      await page.locator('[data-pop="notesPop"]').click();
      assert.deepEqual(await expanded(), ['histPop:false', 'notesPop:true', 'inputSettingsPop:false']);
      await page.locator('[data-click="note-input"]').click();
      await page.locator('#noteInput').fill('أجب بإيجاز');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('.note-row .note-text').getAttribute('dir'), 'auto');
      assert.match(await page.locator('[data-change="note-toggle"]').getAttribute('aria-label'), /note: أجب بإيجاز/);
      await page.evaluate(() => window.navigate('/settings'));
      assert.equal(await page.locator('#main select[data-model-select]').getAttribute('aria-label'), 'Model');
      await page.evaluate(() => window.navigate('/assets'));
      await page.waitForSelector('[data-change="assets-sort"]');
      assert.equal(await page.locator('[data-change="assets-sort"]').getAttribute('aria-label'), 'Sort assets');
    });
  });

  it('a chat error is announced at once', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"model down"}' }));
      await send(page, 'hi');
      await page.waitForSelector('.toast >> text=Chat error');
      assert.equal(await page.locator('.toast', { hasText: 'Chat error' }).getAttribute('role'), 'alert');
    });
  });
});

describe('phone layout', () => {
  it('tool names and statuses break only between words; a long error toast is opaque and leaves the menu button free', async () => {
    await s.run({ page: { width: 390, height: 844 } }, async (app) => {
      const { page } = app;
      await answerWith(app, ANSWER);
      await send(page, 'hi');
      await idle(page);
      const lines = (selector) => page.locator(selector).last().evaluate((el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      });
      assert.equal(await lines('.block.tool .tool-name'), 1, 'custom_echo on one line');
      assert.equal(await lines('.block.tool .tool-status'), 1, 'Failed on one line');
      await page.evaluate(() => window.toast('Could not delete the session: ' + 'a very long reason '.repeat(12), 'error'));
      const toast = page.locator('.toast-error').last();
      await toast.waitFor();
      const [menu, box] = [await page.locator('.menu-btn').boundingBox(), await toast.boundingBox()];
      const overlaps = box.x < menu.x + menu.width && menu.x < box.x + box.width && box.y < menu.y + menu.height && menu.y < box.y + box.height;
      assert.equal(overlaps, false, `toast ${JSON.stringify(box)} over the menu button ${JSON.stringify(menu)}`);
      const alpha = await toast.evaluate((el) => {
        const m = /rgba?\(([^)]*)\)/.exec(getComputedStyle(el).backgroundColor);
        const parts = m ? m[1].split(',').map(Number) : [];
        return parts.length === 4 ? parts[3] : 1;
      });
      assert.equal(alpha, 1);
    });
  });
});
