'use strict';
// Names of files that hold direction controls or line breaks, in every place the
// files view shows a name.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { suite, until } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

// The left edges of the first `pieces` found in the text of `selector`, in
// document order, as drawn: a name whose characters are reordered on screen
// draws a later piece left of an earlier one.
function drawnOrder(page, selector, pieces) {
  return page.evaluate(([sel, wanted]) => {
    const element = document.querySelector(sel);
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    const lefts = {};
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const piece of wanted) {
        const at = node.data.indexOf(piece);
        if (at < 0 || piece in lefts) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + piece.length);
        lefts[piece] = range.getBoundingClientRect().left;
      }
    }
    return wanted.map((piece) => lefts[piece]);
  }, [selector, pieces]);
}

describe('file names', () => {
  const spoof = 'x\u202etxt.exe';
  const broken = 'two\nlines.txt';
  const prepare = ({ workspace }) => {
    fs.writeFileSync(path.join(workspace, spoof), 'spoofed\n');
    fs.writeFileSync(path.join(workspace, broken), 'broken\n');
    fs.mkdirSync(path.join(workspace, 'dir\u2067cba\u2069'));
    fs.writeFileSync(path.join(workspace, 'plain.txt'), 'plain\n');
  };

  it('show direction controls and line breaks as marks in the tree, the tab, the editor head and the tooltips', async () => {
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('.tree-file');
      const row = page.locator('.tree-file', { hasText: 'txt.exe' });
      assert.equal(await row.innerText(), 'x[U+202E]txt.exe');
      assert.equal(await row.getAttribute('title'), 'x[U+202E]txt.exe');
      // The control does not act: "txt" is drawn left of "exe", as written.
      const [txt, exe] = await drawnOrder(page, `.tree-file[data-path="${spoof}"] .tree-name`, ['txt', 'exe']);
      assert.ok(txt < exe, `"txt" drawn at ${txt}, "exe" at ${exe}`);
      // Nothing of the page's text holds the control characters themselves.
      const drawn = await page.locator('#main').evaluate((main) => main.textContent);
      assert.doesNotMatch(drawn, /[\u202e\u2067\u2069\n]lines/);
      assert.ok(!drawn.includes('\u202e') && !drawn.includes('\u2067'), 'a control character is in the drawn text');
      assert.equal(await page.locator('.tree-file', { hasText: 'lines.txt' }).innerText(), 'two[U+000A]lines.txt');
      assert.equal(await page.locator('.tree-dir', { hasText: 'cba' }).innerText(), 'dir[U+2067]cba[U+2069]');
      // The mark is drawn apart from the name's own letters.
      assert.equal(await row.locator('.hidden-char').innerText(), '[U+202E]');

      // The file opens under its real name; its tab and the editor head show the marks.
      await row.click();
      await page.waitForFunction(() => document.getElementById('fileText') && document.getElementById('fileText').value === 'spoofed\n');
      assert.equal(await page.locator('.file-tab.active').innerText(), 'x[U+202E]txt.exe');
      assert.equal(await page.locator('.file-tab.active').getAttribute('title'), 'x[U+202E]txt.exe');
      assert.equal(await page.locator('.editor-path').innerText(), 'x[U+202E]txt.exe');
      assert.equal(await page.locator('#fileText').getAttribute('aria-label'), 'Content of x[U+202E]txt.exe');
      const [tabTxt, tabExe] = await drawnOrder(page, '.file-tab.active', ['txt', 'exe']);
      assert.ok(tabTxt < tabExe, `the tab draws "txt" at ${tabTxt}, "exe" at ${tabExe}`);

      // Saving writes the file of that name, no other.
      await page.locator('#fileText').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('more');
      await page.keyboard.press('Control+s');
      await page.waitForSelector('.toast >> text=File saved');
      assert.equal(fs.readFileSync(path.join(app.server.workspace, spoof), 'utf8'), 'spoofed\nmore');
      assert.deepEqual(fs.readdirSync(app.server.workspace).filter((n) => !n.startsWith('DEZE_')).sort(), [broken, 'dir\u2067cba\u2069', 'plain.txt', spoof].sort());

      // A dialog names the file the same way.
      await page.locator('#fileText').click();
      await page.keyboard.type('!');
      await page.locator('.file-tab.active [data-click="file-close"]').click({ force: true });
      await until(() => app.dialogs.length > 0);
      assert.deepEqual(app.dialogs, ['Close "x[U+202E]txt.exe" and discard its unsaved changes?']);
    });
  });
});
