'use strict';
// Every mouse action of the page works from the keyboard alone: Tab reaches it,
// Enter or Space does it, Escape closes what is open, and a render keeps the focus.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { suite, writeSession, eventStream, settled } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

// Presses Tab (Shift+Tab with `back`) until the focused element matches
// `selector`; fails after `limit` presses.
async function tabTo(page, selector, { limit = 80, back = false } = {}) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((sel) => document.activeElement && document.activeElement.matches(sel), selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  const at = await page.evaluate(() => document.activeElement && document.activeElement.outerHTML.slice(0, 120));
  assert.fail(`Tab never reached ${selector}; the focus is on ${at}`);
}

const focusedMatches = (page, selector) => page.evaluate((sel) => document.activeElement.matches(sel), selector);

describe('keyboard only', () => {
  it('opens a file and a folder from the tree and closes a tab', async () => {
    const prepare = ({ workspace }) => {
      fs.writeFileSync(path.join(workspace, 'a.txt'), 'alpha\n');
      fs.mkdirSync(path.join(workspace, 'sub'));
      fs.writeFileSync(path.join(workspace, 'sub', 'inner.txt'), 'inner\n');
    };
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('.tree-file');
      await tabTo(page, '.tree-dir[data-path="sub"]');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.tree-children .tree-file[data-path="sub/inner.txt"]');
      assert.ok(await focusedMatches(page, '.tree-dir[data-path="sub"]'), 'the folder keeps the focus');
      // The tree is one Tab stop: the arrow keys move between its rows.
      await page.keyboard.press('ArrowDown');
      assert.ok(await focusedMatches(page, '.tree-file[data-path="sub/inner.txt"]'));
      await page.keyboard.press('End');
      assert.ok(await focusedMatches(page, '.tree-file[data-path="a.txt"]'));
      await page.keyboard.press(' ');
      await page.waitForFunction(() => document.getElementById('fileText')?.value === 'alpha\n');
      assert.ok(await focusedMatches(page, '.tree-file[data-path="a.txt"]'), 'the file row keeps the focus');
      // In the editor Tab indents; Escape first lets it move the focus on.
      await page.locator('#fileText').focus();
      await page.keyboard.press('Escape');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.locator('#fileText').inputValue(), 'alpha\n');
      await tabTo(page, '.tree-file[data-path="a.txt"]', { back: true });
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowDown');
      assert.ok(await focusedMatches(page, '.tree-file[data-path="sub/inner.txt"]'));
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('fileText')?.value === 'inner\n');
      // No stray text between rows and tabs.
      assert.doesNotMatch(await page.locator('#fileTree').innerText(), /,/);
      assert.doesNotMatch(await page.locator('#fileTabs').innerText(), /,/);
      assert.equal(await page.locator('.file-tab').count(), 2);
      // A tab is reached and activated, and closed by its button.
      await tabTo(page, '.file-tab[data-path="a.txt"]');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('fileText')?.value === 'alpha\n');
      await tabTo(page, '.file-tab-close[data-path="a.txt"]');
      await page.keyboard.press('Enter');
      assert.deepEqual(await page.locator('.file-tab').evaluateAll((tabs) => tabs.map((t) => t.dataset.path)), ['sub/inner.txt']);
    });
  });

  it('picks a session from the history popover and closes a popover with Escape', async () => {
    const prepare = ({ home }) => {
      writeSession(home, 'first', [{ role: 'user', content: 'hello there' }, { role: 'assistant', content: 'hi back' }]);
      writeSession(home, 'second', [{ role: 'user', content: 'x' }]);
    };
    await s.run({ server: { prepare } }, async (app) => {
      const { page } = app;
      await tabTo(page, '[data-pop="notesPop"]');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#notesPop.open');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#notesPop.open', { state: 'detached' });
      assert.ok(await focusedMatches(page, '[data-pop="notesPop"]'), 'the focus goes back to the opener');
      await tabTo(page, '[data-pop="histPop"]', { back: true });
      await page.keyboard.press('Enter');
      await page.waitForSelector('#histPop.open .session-row');
      assert.doesNotMatch(await page.locator('#sessionList').innerText(), /,/);
      await tabTo(page, '.session-row[data-name="first"]');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelectorAll('.msg').length === 2);
      assert.deepEqual(await page.locator('.msg .bubble').allInnerTexts(), ['hello there', 'hi back']);
      assert.ok(await page.locator('#histPop').isHidden());
    });
  });

  it('expands a tool and a chat block, shows message actions on focus, closes the lightbox', async () => {
    await s.run({ page: { hash: '#/tools' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('.tool-head');
      const first = await page.locator('.tool-head').first().getAttribute('data-name');
      await tabTo(page, `.tool-head[data-name="${first}"]`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('.tool-item.open .tool-body');
      assert.ok(await focusedMatches(page, `.tool-head[data-name="${first}"]`), 'the render keeps the focus on the head');
      await page.keyboard.press(' ');
      await page.waitForSelector('.tool-item.open', { state: 'detached' });
      // A chat answer with a tool block and an image.
      const stream = eventStream([
        { type: 'tool_start', name: 'read_file', arguments: { path: 'a' } },
        { type: 'tool_done', name: 'read_file', success: true, result: 'file text' },
        { type: 'content_delta', content: 'See ![pic](/uploads/p.png)' },
        { type: 'done', success: true },
      ]);
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: stream }));
      await page.evaluate(() => window.navigate('/'));
      await page.locator('#composer').fill('go');
      await page.keyboard.press('Control+Enter');
      await page.waitForSelector('.msg-assistant .block.tool .tool-status >> text=Success');
      await tabTo(page, '.msg-assistant .block.tool .block-head', { back: true });
      await page.keyboard.press('Enter');
      await page.waitForSelector('.msg-assistant .block.tool.open .block-body >> text=file text');
      // The focused message shows its actions, and Tab reaches them next.
      await tabTo(page, '.msg-user', { back: true });
      await page.waitForSelector('#msgActions', { state: 'visible' });
      await page.keyboard.press('Tab');
      assert.ok(await focusedMatches(page, '[data-click="msg-copy"]'));
      // The lightbox: opened from the keyboard, with a close button, closed by Escape.
      await tabTo(page, '.md-media img');
      await page.keyboard.press('Enter');
      await page.waitForSelector('.lightbox .lightbox-close');
      assert.ok(await focusedMatches(page, '.lightbox-close'));
      await page.keyboard.press('Escape');
      await page.waitForSelector('.lightbox', { state: 'detached' });
    });
  });

  it('the model select steps through the models with the arrow keys, saving each', async () => {
    const models = [{ id: 'model-a', name: 'Model A' }, { id: 'model-b', name: 'Model B' }, { id: 'model-c', name: 'Model C' }];
    const before = (page) => page.route('**/api/models', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(models) }));
    await s.run({ page: { before } }, async (app) => {
      const { page } = app;
      const saved = [];
      page.on('request', (r) => new URL(r.url()).pathname === '/api/settings' && r.method() === 'POST' && saved.push(JSON.parse(r.postData()).model));
      await tabTo(page, '.chat-toolbar select[data-model-select]');
      // The server's own model, which this list lacks, leads the menu as the model in use.
      for (const want of ['model-a', 'model-b', 'model-c']) {
        // Waited for from before the key: the save may be answered before the value check returns.
        const savedReply = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/settings');
        await page.keyboard.press('ArrowDown');
        await page.waitForFunction((w) => document.querySelector('.chat-toolbar select[data-model-select]').value === w, want);
        await savedReply;
        await settled(page); // the reply's billing label is drawn
        assert.ok(await focusedMatches(page, '.chat-toolbar select[data-model-select]'), 'the select keeps the focus');
      }
      await page.keyboard.press('ArrowUp');
      await page.waitForFunction(() => document.querySelector('.chat-toolbar select[data-model-select]').value === 'model-b');
      await page.waitForFunction(() => document.querySelector('#sidebarFooter').textContent.includes('model-b'));
      assert.deepEqual(saved.slice(-4), ['model-a', 'model-b', 'model-c', 'model-b']);
    });
  });

  it('notes: "+" and the check button leave the focus in the emptied input; a switch keeps it', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await tabTo(page, '[data-pop="notesPop"]');
      await page.keyboard.press('Enter');
      await tabTo(page, '[data-click="note-input"]');
      await page.keyboard.press('Enter');
      assert.ok(await focusedMatches(page, '#noteInput'), '"+" focuses the new input');
      await page.keyboard.type('first note');
      await page.keyboard.press('Enter');
      assert.ok(await focusedMatches(page, '#noteInput'));
      assert.equal(await page.locator('#noteInput').inputValue(), '');
      await page.keyboard.type('second note');
      await tabTo(page, '[data-click="note-add"]');
      await page.keyboard.press('Enter');
      assert.ok(await focusedMatches(page, '#noteInput'), 'the check button gives the focus to the emptied input');
      assert.equal(await page.locator('#noteInput').inputValue(), '');
      assert.deepEqual(await page.locator('#notesPop .note-text').allInnerTexts(), ['first note', 'second note']);
      await tabTo(page, '[data-change="note-toggle"][data-index="0"]');
      await page.keyboard.press(' ');
      assert.ok(await focusedMatches(page, '[data-change="note-toggle"][data-index="0"]'));
      assert.equal(await page.locator('[data-pop="notesPop"] .badge').innerText(), '1');
      await tabTo(page, '[data-click="note-delete"][data-index="0"]');
      await page.keyboard.press('Enter');
      assert.ok(await focusedMatches(page, '[data-click="note-delete"][data-index="0"]'), 'the next note\'s delete button');
      await page.keyboard.press('Enter');
      assert.ok(await focusedMatches(page, '[data-click="note-input"]'));
      assert.ok(await page.locator('#notesPop').isVisible());
    });
  });

  it('removing assets by keyboard keeps the focus in the bar; Tab stays inside the lightbox', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const stream = eventStream([
        { type: 'media_done', media_type: 'image', success: true,
          urls: [{ url: '/uploads/a.png', type: 'image' }, { url: '/uploads/b.png', type: 'image' }, { url: '/uploads/c.png', type: 'image' }] },
        { type: 'done', success: true },
      ]);
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: stream }));
      await page.route(app.server.url + '/api/assets', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '[]' }));
      await page.locator('#composer').fill('draw');
      await page.keyboard.press('Control+Enter');
      await page.waitForFunction(() => document.querySelectorAll('#assetBar .asset-thumb').length === 3);
      const urls = () => page.locator('#assetBar .asset-thumb img').evaluateAll((l) => l.map((i) => new URL(i.src).pathname));
      // Enter on a thumbnail flips it and keeps the focus on it.
      await tabTo(page, '#assetBar .asset-thumb[data-index="1"]');
      await page.keyboard.press('Enter');
      assert.ok(await focusedMatches(page, '#assetBar .asset-thumb[data-index="1"]:not(.on)'));
      await tabTo(page, '#assetBar [data-click="asset-remove"][data-index="1"]');
      await page.keyboard.press('Enter');
      assert.deepEqual(await urls(), ['/uploads/a.png', '/uploads/c.png']);
      assert.ok(await focusedMatches(page, '#assetBar .asset-thumb[data-index="1"]'), 'the next item has the focus');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      assert.deepEqual(await urls(), ['/uploads/a.png']);
      assert.ok(await focusedMatches(page, '#assetBar .asset-thumb[data-index="0"]'), 'the last item left has the focus');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#assetBar .asset-thumb').count(), 0);
      assert.ok(await focusedMatches(page, '#composer'), 'an emptied bar gives the focus to the composer');
      // The lightbox keeps Tab and Shift+Tab among its own controls.
      await tabTo(page, '.md-media img', { back: true });
      await page.keyboard.press('Enter');
      await page.waitForSelector('.lightbox');
      for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Tab']) {
        await page.keyboard.press(key);
        assert.ok(await page.evaluate(() => Boolean(document.activeElement.closest('.lightbox'))), key);
      }
      await page.keyboard.press('Escape');
      await page.waitForSelector('.lightbox', { state: 'detached' });
      assert.ok(await focusedMatches(page, '.md-media img'));
    });
  });

  it('on a phone, Escape closes the drawer', async () => {
    await s.run({ page: { width: 390 } }, async (app) => {
      const { page } = app;
      await page.locator('.menu-btn').focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('.sidebar.open');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sidebar.open', { state: 'detached' });
    });
  });
});
