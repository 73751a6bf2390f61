'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, chatScript, textAnswer, eventStream } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

const footerLine = (page, n) => page.locator('#sidebarFooter .foot-line').nth(n);
const footerText = async (page, n) => (await footerLine(page, n).textContent()).replace(/\s+/g, ' ').trim();

describe('status footer', () => {
  it('cuts a long model id, keeps "Connected" after the server stopped', async () => {
    const model = 'deze-model-with-thirty-chars-x';
    assert.equal(model.length, 30);
    await s.run({ server: { args: ['--model', model] }, page: { clock: true } }, async (app) => {
      const { page } = app;
      await page.waitForFunction(() => document.querySelector('#sidebarFooter').textContent.includes('Connected'));
      const modelLine = footerLine(page, 0);
      assert.equal(await footerText(page, 0), 'Model: ' + model.slice(0, 25) + '...');
      assert.equal(await modelLine.locator('span').getAttribute('title'), model);
      assert.match(await footerText(page, 2), /Chat: xAI key/);
      await app.server.stop();
      await page.clock.runFor(11000); // two polls, both failing
      await page.waitForTimeout(100);
      assert.match(await footerText(page, 3), /Status: Connected/);
    });
  });

  it('shows "Unknown" when the first status request fails', async () => {
    await s.run({ open: false }, async (app) => {
      const { openPage } = require('./harness');
      const opened = await openPage(app.context, app.server, {
        before: (page) => page.route(app.server.url + '/api/status', (route) => route.abort()),
      });
      await opened.page.waitForSelector('#sidebarFooter');
      assert.match(await footerText(opened.page, 3), /Status: Unknown/);
      await opened.page.close();
    });
  });

  it('takes a model changed on the server at the next poll, leaving typed text alone', async () => {
    await s.run({ page: { clock: true } }, async (app) => {
      const { page, server } = app;
      await page.waitForSelector('#composer');
      const models = await page.evaluate(() => [...document.querySelectorAll('.model-select option')].map((o) => o.value));
      const other = models.find((m) => m && m !== (models[0] || ''));
      assert.ok(other, 'the model list offers a second model: ' + models.join(','));
      await page.locator('#composer').fill('half a thought');
      await page.evaluate(() => (document.getElementById('composer').dataset.marker = 'same element'));
      const reply = await fetch(server.url + '/api/settings', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ model: other }),
      });
      assert.equal(reply.status, 200);
      await page.clock.runFor(5100);
      await page.waitForFunction((m) => document.querySelector('.model-select').value === m, other);
      assert.match(await footerText(page, 0), new RegExp(other.slice(0, 20)));
      assert.equal(await page.locator('#composer').inputValue(), 'half a thought');
      assert.equal(await page.evaluate(() => document.getElementById('composer').dataset.marker), 'same element');
    });
  });
});

describe('credentials', () => {
  it('the page sends none of its own, and a 401 is shown as the server\'s error', async () => {
    // A token left in the browser by something else is neither sent nor touched.
    await s.run({ page: { storage: { qvx_token: 'tok-123' } } }, async (app) => {
      const { page } = app;
      const seen = [];
      page.on('request', (r) => new URL(r.url()).pathname.startsWith('/api/') && seen.push([new URL(r.url()).pathname, r.headers().authorization]));
      await page.route(app.server.url + '/api/chat', (route) =>
        route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: {"type":"done","success":true}\n\n' }));
      await page.locator('#composer').fill('hi');
      await page.locator('[data-click="send"]').click();
      await page.waitForSelector('[data-click="send"]');
      await page.route(app.server.url + '/api/sessions', (route) => route.fulfill({ status: 401, body: '{"error":"expired"}' }));
      await page.locator('[data-pop="histPop"]').click();
      await page.waitForSelector('.toast-error', { hasText: 'expired' });
      assert.equal(await page.locator('.toast-error', { hasText: 'Session expired' }).count(), 0);
      assert.doesNotMatch(await page.locator('.toast-error').last().innerText(), /[{}]/); // the message, not the JSON
      assert.equal(await page.locator('#sessionList').innerText(), 'Could not load sessions');
      assert.equal(await page.evaluate(() => localStorage.getItem('qvx_token')), 'tok-123');
      // The chat, the session list (the page also compares the conversation with
      // the saved session), and nothing with a bearer header.
      assert.deepEqual(seen.filter(([p]) => p === '/api/chat'), [['/api/chat', undefined]]);
      assert.ok(seen.some(([p]) => p === '/api/sessions'), JSON.stringify(seen));
      assert.deepEqual(seen.filter(([, authorization]) => authorization !== undefined), []);
    });
  });

  it('no request carries a bearer header without a token', async () => {
    await s.run({ open: false }, async (app) => {
      const headers = [];
      const { openPage } = require('./harness');
      const opened = await openPage(app.context, app.server, {
        before: (page) => page.on('request', (r) => r.url().includes('/api/') && headers.push(r.headers().authorization)),
      });
      await opened.page.waitForSelector('#sidebarFooter');
      await opened.page.locator('[data-pop="histPop"]').click();
      await opened.page.waitForSelector('#sessionList .session-row, #sessionList .pop-empty:not(:empty)');
      await opened.page.close();
      assert.ok(headers.length >= 4, headers.length);
      assert.deepEqual(headers.filter(Boolean), []);
    });
  });
});

describe('router and drawer', () => {
  it('an unknown route shows the chat with no entry highlighted; links highlight their entry', async () => {
    await s.run({ page: { hash: '#/nowhere' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('#composer');
      assert.equal(await page.locator('.nav-link.active').count(), 0);
      await page.locator('.nav-link', { hasText: 'Files' }).click();
      await page.waitForFunction(() => location.hash === '#/files');
      assert.equal(await page.locator('.nav-link.active').innerText(), 'Files');
      await page.goBack();
      await page.waitForSelector('#composer');
      await page.evaluate(() => (location.hash = '#/chat'));
      await page.waitForFunction(() => document.querySelector('.nav-link.active')?.textContent.trim() === 'Chat');
    });
  });

  it('at 700 px the drawer opens from the menu button and closes by overlay and link', async () => {
    await s.run({ page: { width: 700 } }, async (app) => {
      const { page } = app;
      const sidebarLeft = () => page.evaluate(() => document.querySelector('.sidebar').getBoundingClientRect().right);
      await page.waitForSelector('.menu-btn', { state: 'visible' });
      assert.ok((await sidebarLeft()) <= 0, 'the drawer starts out of view');
      await page.click('.menu-btn');
      await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left >= 0);
      assert.ok(await page.locator('.drawer-overlay').isVisible());
      await page.mouse.click(650, 400); // on the overlay, outside the drawer
      await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0);
      await page.click('.menu-btn');
      await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().left >= 0);
      await page.locator('.nav-link', { hasText: 'Usage' }).click();
      await page.waitForFunction(() => document.querySelector('.sidebar').getBoundingClientRect().right <= 0);
      assert.equal(await page.evaluate(() => location.hash), '#/usage');
    });
  });
});

describe('on a phone', () => {
  it('the menu button covers no message and the composer shows its whole placeholder', async () => {
    await s.run({ page: { width: 390 } }, async (app) => {
      const { page } = app;
      await page.setViewportSize({ width: 390, height: 844 });
      const events = Array.from({ length: 30 }, (_, i) => ({ type: 'content_delta', content: `Line ${i} of a long answer.\n\n` }));
      events.push({ type: 'done', success: true });
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: eventStream(events) }));
      const placeholderFits = () => page.evaluate(() => {
        const area = document.getElementById('composer');
        return area.scrollHeight <= area.clientHeight + 1;
      });
      assert.ok(await placeholderFits(), 'the placeholder fits the empty composer');
      await page.locator('#composer').fill('a question');
      await page.locator('[data-click="send"]').click();
      await page.waitForSelector('[data-click="send"]');
      // Scrolled anywhere, the list starts below the menu button.
      const menu = await page.locator('.menu-btn').boundingBox();
      const list = await page.locator('#chatMessages').boundingBox();
      assert.ok(list.y >= menu.y + menu.height, `list at ${list.y}, menu button ends at ${menu.y + menu.height}`);
      assert.ok(await placeholderFits());
    });
  });
});

