'use strict';
// On a phone (390 x 844): everything stays inside the window, the closed drawer
// is out of the way of the keyboard, and opening it loses nothing typed.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { suite, settled } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

const PHONE = { width: 390, height: 844 };
const ROUTES = ['#/', '#/assets', '#/tools', '#/files', '#/usage', '#/logs', '#/servers', '#/settings'];

// What sticks out of the window sideways: the page's own scroll width and every
// visible element whose box leaves the window without a scrolling box around it.
function sticksOut() {
  const width = window.innerWidth;
  const out = [];
  if (document.documentElement.scrollWidth > width) out.push('document ' + document.documentElement.scrollWidth);
  const main = document.getElementById('main');
  if (main && main.scrollWidth > main.clientWidth + 1) out.push('main ' + main.scrollWidth);
  const clipped = (e) => {
    for (let p = e.parentElement; p && p !== document.body; p = p.parentElement) {
      const o = getComputedStyle(p).overflowX;
      if (o === 'auto' || o === 'scroll' || o === 'hidden') return true;
    }
    return false;
  };
  for (const e of document.querySelectorAll('#app *')) {
    const r = e.getBoundingClientRect();
    if (!r.width || e.closest('.sidebar:not(.open)')) continue;
    if ((r.right > width + 1 || r.left < -1) && !clipped(e)) out.push(e.tagName + '.' + e.className + ' ' + Math.round(r.left) + '-' + Math.round(r.right));
  }
  return out;
}

describe('on a phone', () => {
  it('the toolbar popovers stay inside the window and their controls can be used', async () => {
    await s.run({ page: PHONE }, async (app) => {
      const { page } = app;
      const inside = async (id) => {
        const box = await page.locator('#' + id).boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `${id}: ${JSON.stringify(box)}`);
      };
      await page.locator('[data-pop="notesPop"]').click();
      await inside('notesPop');
      await page.locator('[data-click="note-input"]').click();
      await page.locator('#noteInput').fill('keep answers short');
      await page.keyboard.press('Enter');
      await inside('notesPop');
      // The switch and the delete button are reached by a tap, inside the window.
      for (const selector of ['#notesPop .switch', '#notesPop [data-click="note-delete"]', '#notesPop [data-click="note-add"]']) {
        const box = await page.locator(selector).boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= 390, `${selector}: ${JSON.stringify(box)}`);
      }
      await page.locator('#notesPop .switch').click();
      assert.equal(await page.locator('[data-change="note-toggle"]').isChecked(), false);
      await page.locator('#notesPop [data-click="note-delete"]').click();
      await page.locator('#notesPop .pop-empty', { hasText: 'No notes yet' }).waitFor();
      for (const id of ['histPop', 'inputSettingsPop']) {
        await page.locator(`[data-pop="${id}"]`).click();
        await inside(id);
      }
      assert.deepEqual(await page.evaluate(sticksOut), []);
    });
  });

  it('no view makes the page wider than the window', async () => {
    await s.run({ page: PHONE }, async (app) => {
      const { page } = app;
      for (const route of ROUTES) {
        await page.evaluate((hash) => (location.hash = hash), route);
        await settled(page);
        assert.deepEqual(await page.evaluate(sticksOut), [], route);
      }
    });
  });

  it('tool names break only where they must, and the files view says the tree is above', async () => {
    await s.run({ page: Object.assign({ hash: '#/tools' }, PHONE) }, async (app) => {
      const { page } = app;
      await page.waitForSelector('.tool-item');
      const split = await page.locator('.tool-head').evaluateAll((heads) => heads.filter((head) => {
        const name = head.querySelector('.tool-name');
        const range = document.createRange();
        range.selectNodeContents(name);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        return lines > 1 || head.querySelector('.badge').getBoundingClientRect().height > name.getBoundingClientRect().height;
      }).map((head) => head.querySelector('.tool-name').textContent));
      assert.deepEqual(split, []);
      await page.evaluate(() => (location.hash = '#/files'));
      const hint = page.locator('.view-empty .muted');
      await hint.waitFor();
      assert.equal(await hint.innerText(), 'Browse the workspace in the file tree above');
      const [tree, editor] = [await page.locator('.file-side').boundingBox(), await page.locator('.view-empty').boundingBox()];
      assert.ok(tree.y + tree.height <= editor.y, 'the tree stands above the editor');
    });
  });

  it('opening and closing the drawer on Settings keeps what was typed there', async () => {
    await s.run({ page: Object.assign({ hash: '#/settings' }, PHONE) }, async (app) => {
      const { page } = app;
      await page.waitForSelector('#workspaceDir');
      await page.locator('#xaiKey').fill('xai-typed-not-saved');
      await page.locator('#workspaceDir').fill('/tmp/elsewhere');
      const other = await page.locator('#billingSelect option').evaluateAll((options) =>
        options.map((o) => o.value).find((v) => v !== document.getElementById('billingSelect').value));
      await page.locator('#billingSelect').selectOption(other);
      await page.locator('.menu-btn').click();
      await page.waitForSelector('.sidebar.open');
      await page.locator('.drawer-close').click();
      await page.waitForSelector('.sidebar.open', { state: 'detached' });
      await page.locator('.menu-btn').click();
      await page.locator('.drawer-overlay.open').click({ position: { x: 370, y: 400 } });
      await page.waitForSelector('.sidebar.open', { state: 'detached' });
      assert.equal(await page.locator('#xaiKey').inputValue(), 'xai-typed-not-saved');
      assert.equal(await page.locator('#workspaceDir').inputValue(), '/tmp/elsewhere');
      assert.equal(await page.locator('#billingSelect').inputValue(), other);
    });
  });

  it('with the drawer closed Tab never stops in it; Escape gives the focus back to the menu button', async () => {
    await s.run({ page: PHONE }, async (app) => {
      const { page } = app;
      for (const route of ['#/', '#/settings']) {
        await page.evaluate((hash) => (location.hash = hash), route);
        await settled(page);
        await page.locator('.menu-btn').focus();
        const stops = [];
        for (let i = 0; i < 25; i++) {
          await page.keyboard.press('Tab');
          stops.push(await page.evaluate(() => {
            const e = document.activeElement;
            const r = e.getBoundingClientRect();
            return { inDrawer: Boolean(e.closest('.sidebar')), seen: r.right > 0 && r.left < innerWidth && r.width > 0, html: e.outerHTML.slice(0, 80) };
          }));
        }
        assert.deepEqual(stops.filter((x) => x.inDrawer || !x.seen), [], route);
      }
      // Open: its links are reached; Escape closes it and the menu button has the focus.
      await page.locator('.menu-btn').focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('.sidebar.open');
      await page.keyboard.press('Tab');
      assert.ok(await page.evaluate(() => Boolean(document.activeElement.closest('.sidebar'))));
      await page.keyboard.press('Tab');
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sidebar.open', { state: 'detached' });
      assert.ok(await page.evaluate(() => document.activeElement.matches('.menu-btn')));
      // The close button by keyboard does the same.
      await page.keyboard.press('Enter');
      await page.waitForSelector('.sidebar.open');
      await page.locator('.drawer-close').focus();
      await page.keyboard.press('Enter');
      await page.waitForSelector('.sidebar.open', { state: 'detached' });
      assert.ok(await page.evaluate(() => document.activeElement.matches('.menu-btn')));
    });
  });
});
