'use strict';
// The files view's editor against the real program: the bytes it saves, the
// files it only shows, and saves that never go over a version it has not seen.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { suite } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

const openInEditor = async (page, name) => {
  await page.locator(`.tree-file[data-path="${name}"]`).click();
  await page.waitForFunction((n) => document.querySelector('.editor-path')?.textContent === n && !document.querySelector('.view-loading'), name);
};

describe('editor round trips', () => {
  // Each file is opened, "X" and a line break are typed at its start and it is
  // saved: the file must be the typed line, in the file's own line break, before
  // its bytes exactly as they were.
  const editable = [
    ['leading-blank.txt', '\nfirst\n', '\n', 3],
    ['crlf.txt', 'one\r\ntwo\r\n', '\r\n', 3],
    ['cr.txt', 'one\rtwo', '\r', 2],
    ['no-final-newline.txt', 'a\nb', '\n', 2],
    ['tabs.txt', '\tindented\t\tx\n', '\n', 2],
    ['unicode.txt', 'ünï 字 🙂\n', '\n', 2],
    // A byte order mark is no character of the text: typing at the start goes after it.
    ['bom.txt', '\uFEFFfirst\r\nsecond\r\n', '\r\n', 3],
  ];
  // Files whose bytes the editor cannot give back as they were: shown, never saved.
  const readOnly = [
    ['mixed.txt', Buffer.from('a\r\nb\nc\r\n'), /mixes line endings/],
    ['nul.txt', Buffer.from('a\u0000b\n'), /NUL bytes/],
    ['latin1.txt', Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]), /not UTF-8 text/],
    ['binary.bin', Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0xff, 0x00]), /not UTF-8 text/],
  ];
  const prepare = ({ workspace }) => {
    for (const [name, content] of editable) fs.writeFileSync(path.join(workspace, name), content);
    for (const [name, bytes] of readOnly) fs.writeFileSync(path.join(workspace, name), bytes);
  };

  it('saves exactly the bytes shown, each file with its own line breaks', async () => {
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      for (const [name, content, eol, lines] of editable) {
        const bom = content.startsWith('\uFEFF') ? '\uFEFF' : '';
        const body = content.slice(bom.length);
        await openInEditor(page, name);
        assert.equal(await page.locator('#fileText').inputValue(), body.split(eol).join('\n'), name);
        assert.equal(await page.locator('#fileGutter').innerText(), Array.from({ length: lines }, (_, i) => i + 1).join('\n'), name);
        await page.locator('#fileText').click();
        await page.keyboard.press('Control+Home');
        await page.keyboard.type('X');
        await page.keyboard.press('Enter');
        await page.keyboard.press('Control+s');
        await page.waitForFunction((n) => document.querySelector('.file-tab.active')?.textContent.trim() === n, name);
        assert.equal(fs.readFileSync(path.join(app.server.workspace, name), 'utf8'), bom + 'X' + eol + body, name);
      }
      // The focused editor shows a focus ring.
      await page.locator('#fileText').focus();
      assert.equal(await page.locator('#fileText').evaluate((el) => getComputedStyle(el).outlineStyle), 'solid');
    });
  });

  it('opens what cannot round-trip read-only with a plain reason and never writes it', async () => {
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      const writes = [];
      page.on('request', (r) => r.method() === 'POST' && r.url().endsWith('/api/files/write') && writes.push(r));
      for (const [name, bytes, reason] of readOnly) {
        await openInEditor(page, name);
        const note = await page.locator('.editor-note').innerText();
        assert.match(note, reason, name);
        assert.doesNotMatch(note, /json|exception|type_error/i, name);
        assert.equal(await page.locator('#fileText').getAttribute('readonly'), '', name);
        assert.equal(await page.locator('[data-click="file-save"]').count(), 0, name);
        await page.locator('#fileText').click();
        await page.keyboard.type('typed');
        await page.keyboard.press('Control+s');
        assert.doesNotMatch(await page.locator('#fileText').inputValue(), /typed/, name);
        assert.deepEqual(fs.readFileSync(path.join(app.server.workspace, name)), bytes, name);
      }
      // A save would have been sent before the last file was read.
      await openInEditor(page, 'tabs.txt');
      assert.equal(writes.length, 0);
    });
  });
});

describe('saving over another writer', () => {
  const prepare = ({ workspace }) => fs.writeFileSync(path.join(workspace, 'config.txt'), 'mine\n');
  const file = (app) => path.join(app.server.workspace, 'config.txt');

  it('asks before replacing a file someone else wrote, and keeps both texts on Cancel', async () => {
    const answers = [];
    await s.run({ server: { prepare }, page: { hash: '#/files', onDialog: (d) => (answers.shift() ? d.accept() : d.dismiss()) } }, async (app) => {
      const { page } = app;
      await openInEditor(page, 'config.txt');
      // The user types in the tab, the agent writes the file, the user saves.
      await page.locator('#fileText').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('user line\n');
      fs.writeFileSync(file(app), 'mine\nagent line\n');
      answers.push(false);
      await page.keyboard.press('Control+s');
      await page.waitForSelector('.editor-warn >> text=Changed on disk since it was opened');
      assert.equal(app.dialogs.length, 1);
      assert.match(app.dialogs[0], /"config\.txt" has changed since it was opened/);
      assert.equal(fs.readFileSync(file(app), 'utf8'), 'mine\nagent line\n');
      assert.equal(await page.locator('#fileText').inputValue(), 'mine\nuser line\n');
      assert.equal(await page.locator('.toast', { hasText: 'File saved' }).count(), 0);
      // Agreed the second time: the user's version replaces it.
      answers.push(true);
      await page.keyboard.press('Control+s');
      await page.waitForSelector('.toast >> text=File saved');
      assert.equal(fs.readFileSync(file(app), 'utf8'), 'mine\nuser line\n');
      // Saved, the tab's version is the file's: the next save does not ask.
      await page.keyboard.type('more\n');
      await page.keyboard.press('Control+s');
      await page.waitForFunction(() => document.querySelector('.file-tab.active')?.textContent.trim() === 'config.txt');
      assert.equal(app.dialogs.length, 2);
      assert.equal(fs.readFileSync(file(app), 'utf8'), 'mine\nuser line\nmore\n');
    });
  });

  it('an unchanged tab shows the new version of its file; a modified one says that it changed', async () => {
    await s.run({ server: { prepare }, page: { hash: '#/files', onDialog: (d) => d.accept() } }, async (app) => {
      const { page } = app;
      await openInEditor(page, 'config.txt');
      fs.writeFileSync(file(app), 'mine\nagent line\n');
      await page.waitForFunction(() => document.getElementById('fileText').value === 'mine\nagent line\n', null, { timeout: 15000 });
      await page.locator('#fileText').click();
      await page.keyboard.press('Control+Home');
      await page.keyboard.type('edit ');
      fs.writeFileSync(file(app), 'third version\n');
      await page.waitForSelector('.editor-warn >> text=Changed on disk since it was opened', { timeout: 15000 });
      assert.equal(await page.locator('#fileText').inputValue(), 'edit mine\nagent line\n');
      await page.locator('[data-click="file-reload"]').click();
      await page.waitForFunction(() => document.getElementById('fileText').value === 'third version\n');
      assert.match(app.dialogs[0], /discard your unsaved changes/);
      assert.equal(await page.locator('.editor-warn').count(), 0);
    });
  });
});

describe('tabs and workspaces', () => {
  const prepareTwo = ({ workspace }) => {
    const other = path.join(path.dirname(workspace), 'workspace-b');
    fs.mkdirSync(other, { recursive: true });
    fs.writeFileSync(path.join(workspace, 'a.txt'), 'A\n');
    fs.writeFileSync(path.join(other, 'a.txt'), 'B\n');
  };

  it('a row of a workspace another client left opens nothing of the new one; its tabs belong to the workspace they were read from', async () => {
    await s.run({ server: { prepare: prepareTwo }, page: { hash: '#/files', onDialog: (d) => d.dismiss() } }, async (app) => {
      const { page } = app;
      const b = path.join(path.dirname(app.server.workspace), 'workspace-b');
      await page.waitForSelector('.tree-file[data-path="a.txt"]');
      const moved = await fetch(app.server.url + '/api/settings/workspace', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ workspace: b }) });
      assert.equal(moved.status, 200);
      // The row drawn for A: the page says the workspace changed and shows B's tree.
      await page.locator('.tree-file[data-path="a.txt"]').click();
      await page.waitForSelector('.toast >> text=The workspace is now');
      assert.equal(await page.locator('.file-tab').count(), 0);
      // Opened now, the tab is B's own: editing and saving asks nothing about a
      // previous workspace, and B's file gets the text.
      await openInEditor(page, 'a.txt');
      assert.equal(await page.locator('#fileText').inputValue(), 'B\n');
      await page.locator('#fileText').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('edited');
      await page.keyboard.press('Control+s');
      await page.waitForSelector('.toast >> text=File saved');
      assert.equal(app.dialogs.length, 0, app.dialogs.join('\n'));
      assert.equal(fs.readFileSync(path.join(b, 'a.txt'), 'utf8'), 'B\nedited');
      assert.equal(fs.readFileSync(path.join(app.server.workspace, 'a.txt'), 'utf8'), 'A\n');
    });
  });
});

describe('the file tree from the keyboard', () => {
  const prepare = ({ workspace }) => {
    fs.mkdirSync(path.join(workspace, 'dir'));
    fs.writeFileSync(path.join(workspace, 'dir', 'inner.txt'), 'inner\n');
    for (const name of ['a.txt', 'b.txt']) fs.writeFileSync(path.join(workspace, name), name + '\n');
  };

  it('is one Tab stop; arrows move, Right and Left open and close, Enter opens', async () => {
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('.tree-file[data-path="b.txt"]');
      assert.equal(await page.locator('#fileTree [tabindex="0"]').count(), 1);
      assert.equal(await page.locator('#fileTree').getAttribute('role'), 'tree');
      await page.locator('[data-click="files-refresh"]').focus();
      await page.keyboard.press('Tab');
      const focused = () => page.evaluate(() => document.activeElement.dataset.path || document.activeElement.id);
      assert.equal(await focused(), 'dir');
      await page.keyboard.press('ArrowRight');
      await page.waitForSelector('.tree-file[data-path="dir/inner.txt"]');
      assert.equal(await page.locator('.tree-dir[data-path="dir"]').getAttribute('aria-expanded'), 'true');
      await page.keyboard.press('ArrowRight');
      assert.equal(await focused(), 'dir/inner.txt');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await focused(), 'dir');
      await page.keyboard.press('ArrowLeft');
      assert.equal(await page.locator('.tree-file[data-path="dir/inner.txt"]').count(), 0);
      await page.keyboard.press('End');
      assert.equal(await focused(), 'b.txt');
      await page.keyboard.press('ArrowUp');
      assert.equal(await focused(), 'a.txt');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('fileText')?.value === 'a.txt\n');
      // Still one stop, on the row last moved to: Shift+Tab from the editor's
      // head lands on it, not on every row.
      assert.equal(await page.locator('#fileTree [tabindex="0"]').count(), 1);
      assert.equal(await page.locator('#fileTree [tabindex="0"]').getAttribute('data-path'), 'a.txt');
      assert.equal(await page.locator('#fileText').getAttribute('aria-label'), 'Content of a.txt');
    });
  });
});
