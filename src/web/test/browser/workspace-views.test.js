'use strict';
// The files, tools and assets views against the real program.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { suite, chatScript, textAnswer, requireRoute, Sse, CHAT_PATH, settled } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

function requestsTo(page, method, pathname) {
  const seen = [];
  page.on('request', (request) => {
    if (request.method() === method && new URL(request.url()).pathname === pathname) seen.push(request);
  });
  return seen;
}

async function toastWith(page, text) {
  await page.waitForSelector(`.toast >> text=${text}`);
}

describe('files view', () => {
  const prepare = ({ workspace }) => {
    for (const name of ['a.txt', 'b.txt', 'c.txt']) fs.writeFileSync(path.join(workspace, name), `hello ${name}\n`);
    fs.writeFileSync(path.join(workspace, 'big.bin'), Buffer.alloc(1024 * 1024 + 1, 'x'));
    fs.mkdirSync(path.join(workspace, 'sub'));
    fs.writeFileSync(path.join(workspace, 'sub', 'inner.txt'), 'inner');
  };
  const fileItem = (page, name) => page.locator('.tree-file', { hasText: name }).first();

  it('opens a file once, indents with Tab, saves with Ctrl+S and opens folders lazily', async () => {
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('.tree-file');
      await fileItem(page, 'a.txt').click();
      await page.waitForFunction(() => document.getElementById('fileText') && document.getElementById('fileText').value.startsWith('hello'));
      await fileItem(page, 'a.txt').click();
      assert.equal(await page.locator('.file-tab').count(), 1);
      assert.ok(await page.locator('.tree-file.active', { hasText: 'a.txt' }).isVisible());
      const area = page.locator('#fileText');
      await area.click();
      await page.keyboard.press('Control+Home');
      await page.keyboard.press('Tab');
      assert.equal(await area.inputValue(), '  hello a.txt\n');
      assert.equal(await page.locator('.file-tab.active').innerText(), 'a.txt *');
      assert.equal(await page.locator('#fileGutter').innerText(), '1\n2');
      assert.ok(await page.locator('[data-click="file-revert"]').isVisible());
      await page.keyboard.press('Control+s');
      await toastWith(page, 'File saved');
      assert.equal(fs.readFileSync(path.join(app.server.workspace, 'a.txt'), 'utf8'), '  hello a.txt\n');
      assert.equal(await page.locator('.file-tab.active').innerText(), 'a.txt');
      // Folders load on first opening.
      assert.equal(await fileItem(page, 'inner.txt').count(), 0);
      await page.locator('.tree-dir', { hasText: 'sub' }).click();
      await page.waitForSelector('.tree-children .tree-file >> text=inner.txt');
      // Unsaved text survives a trip to another view.
      await area.click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('Z');
      await page.evaluate(() => window.navigate('/tools'));
      await page.evaluate(() => window.navigate('/files'));
      assert.equal(await page.locator('#fileText').inputValue(), '  hello a.txt\nZ');
      assert.equal(await page.locator('.file-tab.active').innerText(), 'a.txt *');
    });
  });

  it('a file over 1 MiB opens read-only with the reason and is never written; closing the middle tab activates its right neighbour', async () => {
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      const writes = requestsTo(page, 'POST', '/api/files/write');
      await page.waitForSelector('.tree-file');
      await fileItem(page, 'big.bin').click();
      await page.waitForSelector('.editor-note >> text=larger than 1 MB');
      assert.equal(await page.locator('[data-click="file-save"]').count(), 0);
      assert.equal(await page.locator('#fileText').getAttribute('readonly'), '');
      await page.locator('#fileText').click();
      await page.keyboard.type('x');
      await page.keyboard.press('Control+s');
      assert.equal(await page.locator('#fileText').inputValue(), '');
      // A save would have been asked before the next file is read.
      await fileItem(page, 'a.txt').click();
      await page.waitForFunction(() => document.getElementById('fileText')?.value === 'hello a.txt\n');
      assert.equal(writes.length, 0);
      assert.equal(fs.statSync(path.join(app.server.workspace, 'big.bin')).size, 1024 * 1024 + 1);
      // Three tabs, the middle one active, then closed.
      for (let open = await page.locator('.file-tab').count(); open > 0; open--) await page.locator('[data-click="file-close"]').first().click({ force: true });
      for (const name of ['a.txt', 'b.txt', 'c.txt']) {
        await fileItem(page, name).click();
        await page.waitForFunction((n) => document.getElementById('fileText') && document.getElementById('fileText').value === `hello ${n}\n`, name);
      }
      await page.locator('.file-tab', { hasText: 'b.txt' }).click();
      await page.locator('.file-tab', { hasText: 'b.txt' }).locator('[data-click="file-close"]').click({ force: true });
      assert.deepEqual(await page.locator('.file-tab').allInnerTexts(), ['a.txt', 'c.txt']);
      assert.equal(await page.locator('.file-tab.active').innerText(), 'c.txt');
      assert.equal(await page.locator('#fileText').inputValue(), 'hello c.txt\n');
    });
  });

  it('a modified file is closed or left only after asking', async () => {
    await s.run({ server: { prepare }, page: { hash: '#/files', onDialog: () => {} } }, async (app) => {
      const { page } = app;
      await fileItem(page, 'a.txt').click();
      await page.waitForFunction(() => document.getElementById('fileText')?.value === 'hello a.txt\n');
      const leaveAsks = () => page.evaluate(() => {
        const event = new Event('beforeunload', { cancelable: true });
        window.dispatchEvent(event);
        return event.defaultPrevented;
      });
      assert.equal(await leaveAsks(), false, 'nothing to lose yet');
      await page.locator('#fileText').click();
      await page.keyboard.type('edit ');
      assert.equal(await leaveAsks(), true, 'a reload or closing the page asks first');
      // Closing the tab asks: cancelled, the tab and its text stay; agreed, it goes.
      const answers = [false, true];
      const asked = [];
      page.on('dialog', (dialog) => {
        asked.push(dialog.message());
        if (answers.shift()) dialog.accept();
        else dialog.dismiss();
      });
      await page.locator('.file-tab [data-click="file-close"]').click({ force: true });
      assert.equal(await page.locator('.file-tab').count(), 1);
      assert.equal(await page.locator('#fileText').inputValue(), 'hello a.txt\nedit ');
      await page.locator('.file-tab [data-click="file-close"]').click({ force: true });
      assert.equal(await page.locator('.file-tab').count(), 0);
      assert.deepEqual(asked, ['Close "a.txt" and discard its unsaved changes?', 'Close "a.txt" and discard its unsaved changes?']);
      assert.equal(await leaveAsks(), false);
      assert.equal(fs.readFileSync(path.join(app.server.workspace, 'a.txt'), 'utf8'), 'hello a.txt\n');
    });
  });
});

describe('files view across workspace changes and refreshes', () => {
  // Two workspaces with files of the same names and different texts.
  const prepareTwo = ({ workspace }) => {
    const other = path.join(path.dirname(workspace), 'workspace-b');
    fs.mkdirSync(other, { recursive: true });
    for (const [dir, tag] of [[workspace, 'A'], [other, 'B']]) {
      for (const name of ['a.txt', 'b.txt']) fs.writeFileSync(path.join(dir, name), `${name} of ${tag}\n`);
      fs.writeFileSync(path.join(dir, `only-${tag}.txt`), tag);
    }
  };
  const read = (dir, name) => fs.readFileSync(path.join(dir, name), 'utf8');
  const dirs = (app) => ({ a: app.server.workspace, b: path.join(path.dirname(app.server.workspace), 'workspace-b') });
  const openInEditor = async (page, name, text) => {
    await page.locator('.tree-file', { hasText: name }).first().click();
    await page.waitForFunction(([n, t]) => document.querySelector('.editor-path')?.textContent === n && document.getElementById('fileText').value === t, [name, text]);
  };
  const setWorkspace = async (page, dir) => {
    await page.evaluate(() => window.navigate('/settings'));
    await page.locator('#workspaceDir').fill(dir);
    await page.locator('[data-click="settings-save"]').click();
    await page.waitForSelector('.toast >> text=Settings saved');
  };
  // A page whose confirmations answer from `answers` in turn (true accepts).
  const answering = (answers) => ({ hash: '#/files', onDialog: (d) => (answers.shift() ? d.accept() : d.dismiss()) });

  it('drops the tree and clean tabs, asks for a modified tab and writes it only where the user chose', async (t) => {
    const answers = [];
    await s.run({ server: { prepare: prepareTwo }, page: answering(answers) }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'POST', '/api/settings/workspace', {});
      const { a, b } = dirs(app);
      const writes = requestsTo(page, 'POST', '/api/files/write');
      await openInEditor(page, 'a.txt', 'a.txt of A\n');
      await openInEditor(page, 'b.txt', 'b.txt of A\n');
      await page.locator('#fileText').click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type('kept edit');
      // To B, keeping the modified tab: only it is asked about, and nothing is written.
      answers.push(true);
      await setWorkspace(page, b);
      assert.equal(app.dialogs.length, 1);
      assert.match(app.dialogs[0], /"b\.txt" has unsaved changes/);
      assert.ok(app.dialogs[0].includes(`"${fs.realpathSync(b)}"`), app.dialogs[0]);
      await page.evaluate(() => window.navigate('/files'));
      await page.waitForSelector('.tree-file[data-path="only-B.txt"]');
      assert.equal(await page.locator('.tree-file[data-path="only-A.txt"]').count(), 0);
      assert.deepEqual(await page.locator('.file-tab').allInnerTexts(), ['b.txt *']);
      assert.equal(await page.locator('#fileText').inputValue(), 'b.txt of A\nkept edit');
      assert.equal(writes.length, 0);
      assert.equal(read(b, 'a.txt'), 'a.txt of B\n');
      assert.equal(read(b, 'b.txt'), 'b.txt of B\n');
      // Saved by the user: B's own b.txt is not the text the tab opened, so the
      // save asks again; agreed, it goes to B, A keeps its text.
      answers.push(true);
      await page.locator('[data-click="file-save"]').click();
      await page.waitForSelector('.toast >> text=File saved');
      assert.equal(app.dialogs.length, 2);
      assert.match(app.dialogs[1], /"b\.txt" has changed since it was opened/);
      assert.equal(read(b, 'b.txt'), 'b.txt of A\nkept edit');
      assert.equal(read(a, 'b.txt'), 'b.txt of A\n');
      // Back to A, discarding a new edit: no tab is left and no file changes.
      await page.locator('#fileText').click();
      await page.keyboard.type(' more');
      answers.push(false);
      await setWorkspace(page, a);
      assert.equal(app.dialogs.length, 3);
      await page.evaluate(() => window.navigate('/files'));
      await page.waitForSelector('.tree-file[data-path="only-A.txt"]');
      assert.equal(await page.locator('.file-tab').count(), 0);
      assert.ok(await page.locator('.view-empty >> text=Select a file to edit').isVisible());
      assert.equal(writes.length, 1);
      assert.equal(read(a, 'b.txt'), 'b.txt of A\n');
      assert.equal(read(b, 'b.txt'), 'b.txt of A\nkept edit');
    });
  });

  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    it(`at ${size.width} px a folder opened after another client switched the workspace shows the new tree, not the old folder's error`, async () => {
      const prepare = (where) => {
        prepareTwo(where);
        fs.mkdirSync(path.join(where.workspace, 'docs'));
        fs.writeFileSync(path.join(where.workspace, 'docs', 'guide.md'), 'A guide');
      };
      await s.run({ server: { prepare }, page: Object.assign({ hash: '#/files' }, size) }, async (app) => {
        const { page } = app;
        const { b } = dirs(app);
        await page.waitForSelector('.tree-dir[data-path="docs"]');
        const moved = await fetch(app.server.url + '/api/settings/workspace', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ workspace: b }) });
        assert.equal(moved.status, 200);
        await page.locator('.tree-dir[data-path="docs"]').click();
        // The folder's own answer brings the new tree, well before any poll would.
        await page.waitForSelector('.tree-file[data-path="only-B.txt"]', { timeout: 3000 });
        await page.locator('.toast', { hasText: 'The workspace is now' }).waitFor();
        await settled(page);
        assert.equal(await page.locator('.tree-dir[data-path="docs"], .tree-file[data-path="only-A.txt"]').count(), 0);
        assert.deepEqual(await page.locator('.toast-error').allInnerTexts(), []);
      });
    });
  }

  it('a workspace changed elsewhere is caught at save time and nothing is written unasked', async (t) => {
    const answers = [];
    await s.run({ server: { prepare: prepareTwo }, page: answering(answers) }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'POST', '/api/settings/workspace', {});
      const { a, b } = dirs(app);
      const writes = requestsTo(page, 'POST', '/api/files/write');
      await openInEditor(page, 'a.txt', 'a.txt of A\n');
      await page.locator('#fileText').click();
      await page.keyboard.type('X');
      // Another window moves the server to B.
      const moved = await fetch(app.server.url + '/api/settings/workspace', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ workspace: b }) });
      assert.equal(moved.status, 200);
      answers.push(false);
      await page.keyboard.press('Control+s');
      await page.waitForFunction(() => !document.querySelector('.file-tab'));
      await page.waitForSelector('.tree-file[data-path="only-B.txt"]');
      assert.equal(app.dialogs.length, 1);
      assert.equal(writes.length, 0);
      assert.equal(read(b, 'a.txt'), 'a.txt of B\n');
      assert.equal(read(a, 'a.txt'), 'a.txt of A\n');
      // Moved back elsewhere, then Refresh: the tree is A's and the modified tab
      // of B is asked about (kept here), still unwritten.
      await openInEditor(page, 'a.txt', 'a.txt of B\n');
      await page.locator('#fileText').click();
      await page.keyboard.type('Y');
      const back = await fetch(app.server.url + '/api/settings/workspace', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ workspace: a }) });
      assert.equal(back.status, 200);
      answers.push(true);
      await page.locator('[data-click="files-refresh"]').click();
      for (let i = 0; i < 100 && app.dialogs.length < 2; i++) await page.waitForTimeout(50);
      assert.equal(app.dialogs.length, 2);
      await page.waitForSelector('.tree-file[data-path="only-A.txt"]');
      assert.equal(await page.locator('.tree-file[data-path="only-B.txt"]').count(), 0);
      assert.deepEqual(await page.locator('.file-tab').allInnerTexts(), ['a.txt *']);
      assert.equal(writes.length, 0);
      assert.equal(read(a, 'a.txt'), 'a.txt of A\n');
      assert.equal(read(b, 'a.txt'), 'a.txt of B\n');
    });
  });

  it('Refresh with folders open loads them again instead of leaving a spinner', async () => {
    const prepare = ({ workspace }) => {
      fs.mkdirSync(path.join(workspace, 'sub', 'deep'), { recursive: true });
      fs.writeFileSync(path.join(workspace, 'sub', 'inner.txt'), 'inner');
      fs.writeFileSync(path.join(workspace, 'sub', 'deep', 'low.txt'), 'low');
      fs.writeFileSync(path.join(workspace, 'top.txt'), 'top');
    };
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      await page.locator('.tree-dir[data-path="sub"]').click();
      await page.locator('.tree-dir[data-path="sub/deep"]').click();
      await page.waitForSelector('.tree-file[data-path="sub/deep/low.txt"]');
      fs.writeFileSync(path.join(app.server.workspace, 'sub', 'new.txt'), 'new');
      fs.writeFileSync(path.join(app.server.workspace, 'sub', 'deep', 'newer.txt'), 'newer');
      for (let round = 0; round < 2; round++) {
        await page.locator('[data-click="files-refresh"]').click();
        await page.waitForSelector('.tree-file[data-path="sub/deep/newer.txt"]');
        await page.waitForFunction(() => !document.querySelector('#fileTree .tree-loading'), null, { timeout: 3000 });
        assert.ok(await page.locator('.tree-file[data-path="sub/new.txt"]').isVisible());
        assert.equal(await page.locator('.tree-dir[data-path="sub"]').getAttribute('aria-expanded'), 'true');
      }
      // Leaving and coming back draws the same open folders.
      await page.evaluate(() => window.navigate('/tools'));
      await page.evaluate(() => window.navigate('/files'));
      assert.ok(await page.locator('.tree-file[data-path="sub/deep/newer.txt"]').isVisible());
    });
  });

  it('a keystroke and a file opening leave the rows of a large folder alone', async () => {
    const prepare = ({ workspace }) => {
      fs.mkdirSync(path.join(workspace, 'big'));
      for (let i = 0; i < 1500; i++) fs.writeFileSync(path.join(workspace, 'big', `e-${String(i).padStart(4, '0')}.txt`), `entry ${i}\n`);
    };
    await s.run({ server: { prepare }, page: { hash: '#/files' } }, async (app) => {
      const { page } = app;
      await page.locator('.tree-dir[data-path="big"]').click();
      await page.waitForSelector('.tree-file[data-path="big/e-0000.txt"]');
      // Every row is in the document, but rows far from the view are not drawn
      // until they come near it.
      assert.equal(await page.locator('.tree-children[data-dir="big"] .tree-file').count(), 1500);
      const drawn = (p) => page.evaluate((p) => document.querySelector(`.tree-file[data-path="${p}"]`).checkVisibility({ contentVisibilityAuto: true }), p);
      assert.equal(await drawn('big/e-0000.txt'), true);
      assert.equal(await drawn('big/e-1400.txt'), false);
      await page.locator('.tree-file[data-path="big/e-1400.txt"]').scrollIntoViewIfNeeded();
      await page.waitForFunction(() => document.querySelector('.tree-file[data-path="big/e-1400.txt"]').checkVisibility({ contentVisibilityAuto: true }));
      await page.locator('.tree-file[data-path="big/e-0001.txt"]').scrollIntoViewIfNeeded();
      await page.evaluate(() => {
        window.__treeChanges = [];
        new MutationObserver((list) => window.__treeChanges.push(...list.map((m) => m.type + ':' + (m.attributeName || '') + ':' + (m.target.dataset?.path || m.target.className))))
          .observe(document.getElementById('fileTree'), { subtree: true, childList: true, attributes: true, characterData: true });
      });
      await page.locator('.tree-file[data-path="big/e-0001.txt"]').click();
      await page.waitForFunction(() => document.getElementById('fileText')?.value === 'entry 1\n');
      // Opening moves the tree's one Tab stop and the highlight to the file's row,
      // and nothing else.
      assert.deepEqual(await page.evaluate(() => window.__treeChanges),
        ['attributes:tabindex:big', 'attributes:tabindex:big/e-0001.txt', 'attributes:class:big/e-0001.txt']);
      await page.locator('#fileText').click();
      await page.keyboard.press('Control+Home');
      await page.evaluate(() => (window.__treeChanges = []));
      await page.keyboard.type('abc');
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('#fileText').inputValue(), 'abc\nentry 1\n');
      assert.deepEqual(await page.evaluate(() => window.__treeChanges), []);
      assert.equal(await page.locator('#fileGutter').innerText(), '1\n2\n3');
      assert.equal(await page.locator('.file-tab.active').innerText(), 'e-0001.txt *');
    });
  });
});

const ECHO_SCRIPT = 'import json, sys\nprint(json.dumps(json.load(open(sys.argv[1]))))\n';

function generatedTool() {
  const tool = { description: 'Echoes its input', parameters: { type: 'object', properties: { text: { type: 'string' } } }, script: ECHO_SCRIPT };
  return new Sse().content('Here it is:\n' + JSON.stringify(tool)).finish().usage(5, 5).done().reply();
}

describe('tools view', () => {
  it('lists the built-in tools, generates, tests and deletes a custom tool', async (t) => {
    await s.run({
      script: chatScript([generatedTool(), new Sse().content('{"text": "mocked"}').finish().done().reply()]),
      page: { hash: '#/tools', onDialog: (d) => d.accept() },
    }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'GET', '/api/tools');
      await page.waitForSelector('[data-tab="builtin"]');
      assert.equal(await page.locator('[data-tab="builtin"]').innerText(), 'Built-in (25)');
      assert.equal(await page.locator('.tool-item').count(), 25);
      await page.locator('[data-tab="create"]').click();
      await page.locator('[data-click="tool-generate"]').click();
      await toastWith(page, 'Please enter a description');
      await page.locator('#toolName').fill('echo');
      await page.locator('#toolDesc').fill('Echo the input back');
      await page.locator('[data-click="tool-generate"]').click();
      await toastWith(page, 'Tool generated: custom_echo');
      assert.match(await page.locator('.tool-result').innerText(), /Generated: custom_echo[\s\S]*Echoes its input[\s\S]*json\.load/);
      await page.locator('[data-tab="custom"]').click();
      await page.waitForSelector('.tool-item[data-tool="custom_echo"]');
      assert.equal(await page.locator('[data-tab="custom"]').innerText(), 'Custom (1)');
      await page.locator('.tool-item[data-tool="custom_echo"] .tool-head').click();
      // Test keeps the panel open and puts the caret in the input.
      await page.locator('[data-click="tool-test"]').click();
      assert.ok(await page.locator('.tool-input').isVisible());
      assert.equal(await page.evaluate(() => document.activeElement.className), 'tool-input');
      // Invalid input is refused without a request.
      const tests = requestsTo(page, 'POST', '/api/tools/test');
      await page.locator('.tool-input').fill('{');
      await page.locator('[data-click="tool-run"]').click();
      await toastWith(page, 'Invalid JSON input');
      assert.equal(tests.length, 0);
      // A mock from the model, then a green run of the script.
      await page.locator('[data-click="tool-mock"]').click();
      await toastWith(page, 'Mock data generated');
      assert.deepEqual(JSON.parse(await page.locator('.tool-input').inputValue()), { text: 'mocked' });
      await page.locator('.tool-input').fill('{"text": "<b>hi</b>"}');
      await page.locator('[data-click="tool-run"]').click();
      await page.waitForSelector('.tool-output.ok');
      assert.deepEqual(JSON.parse(await page.locator('.tool-output').innerText()), { text: '<b>hi</b>' });
      assert.equal(tests.length, 1);
      // Delete after the confirmation.
      await page.locator('[data-click="tool-delete"]').click();
      await toastWith(page, 'Tool deleted');
      await page.waitForSelector('.view-empty >> text=No custom tools yet. Go to the Create tab to generate one.');
      assert.equal(app.dialogs.at(-1), 'Delete custom tool "custom_echo"?');
    });
  });

  it('shows the error of a generation whose model reply holds no JSON', async (t) => {
    await s.run({ script: chatScript([textAnswer('I cannot write that tool.')]), page: { hash: '#/tools' } }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'GET', '/api/tools');
      await page.locator('[data-tab="create"]').click();
      await page.locator('#toolDesc').fill('anything');
      await page.locator('[data-click="tool-generate"]').click();
      await toastWith(page, 'Failed to parse LLM response as JSON');
      assert.ok(await page.locator('[data-click="tool-generate"]').isEnabled());
      assert.equal(await page.locator('.tool-result').count(), 0);
    });
  });
});

describe('assets view', () => {
  // Known ages, counted from the moment the gallery is served.
  const localAssets = (NOW) => [
    { id: 'a1', url: '/uploads/cat.png', type: 'image', filename: 'cat.png', size: 2048, created_at: NOW - 120, source: 'upload' },
    { id: 'a2', url: '/uploads/run.mp4', type: 'video', filename: 'run.mp4', size: 4096, created_at: NOW - 30, source: 'generated' },
    { id: 'a3', url: '/uploads/bird.png', type: 'image', filename: 'bird.png', size: 1024, created_at: NOW - 7200, source: 'upload' },
  ];
  const NOW = Math.floor(Date.now() / 1000);
  const REMOTE_ID = 'node_remote0123456';
  const LOCAL_ID = 'node_local0000001';
  const REMOTE = [
    { id: 'r1', url: '/uploads/remote-only.png', type: 'image', filename: 'remote-cat.png', size: 10, created_at: NOW - 10, source: 'generated', node_id: REMOTE_ID },
    { id: 'r2', url: '/uploads/far.mp4', type: 'video', filename: 'far.mp4', size: 20, created_at: NOW - 5, source: 'generated', node_id: REMOTE_ID },
  ];

  // The gallery's replies are given to the page, so that known times and
  // another node's entries can be shown without a linked platform account.
  async function serveAssets(page, url, remoteCalls) {
    await page.route(url + '/api/assets', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(localAssets(Math.floor(Date.now() / 1000))) }));
    await page.route(url + '/api/nodes/*/assets', (route) => {
      remoteCalls.push(route.request().url());
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(REMOTE) });
    });
  }

  it('shows the media of the workspace with their sizes, ages and sources', async (t) => {
    const now = Math.floor(Date.now() / 1000);
    const media = [['img_sun.png', 3000, now - 3600], ['vid_sea.mp4', 5000, now - 2 * 86400], ['upload_me.png', 100, now - 40]];
    await s.run({
      server: { prepare: ({ workspace }) => {
        const dir = path.join(workspace, 'uploads', 'reveruroz-media');
        fs.mkdirSync(dir, { recursive: true });
        for (const [name, size, time] of media) {
          fs.writeFileSync(path.join(dir, name), Buffer.alloc(size, 1));
          fs.utimesSync(path.join(dir, name), time, time);
        }
      } },
      page: { hash: '#/assets' },
    }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'GET', '/api/assets');
      await page.waitForSelector('.asset-card');
      const cards = await page.locator('.asset-card').evaluateAll((l) => l.map((c) => c.querySelector('.asset-name').innerText + ' | ' + c.querySelector('.asset-meta').innerText));
      assert.equal(cards.length, 3);
      assert.match(cards[0], /^upload_me\.png \| 100B · 4\ds ago · uploaded$/);
      assert.equal(cards[1], 'img_sun.png | 2.9KB · 1h ago · generated');
      assert.equal(cards[2], 'vid_sea.mp4 | 4.9KB · 2d ago · generated');
      assert.deepEqual(await page.locator('.asset-type').allInnerTexts(), ['IMAGE', 'IMAGE', 'VIDEO']);
      assert.equal(await page.locator('.asset-node').count(), 0);
      await page.locator('[data-click="assets-filter"][data-filter="video"]').click();
      assert.deepEqual(await page.locator('.asset-name').allInnerTexts(), ['vid_sea.mp4']);
      await page.locator('[data-click="assets-filter"][data-filter="all"]').click();
      await page.locator('[data-click="assets-filter"][data-filter="all"]').click();
      await page.locator('.asset-card', { hasText: 'img_sun.png' }).click();
      await page.waitForSelector('.lightbox img[src="/uploads/reveruroz-media/img_sun.png"]', { state: 'attached' });
    });
  });

  it('filters, sorts, merges another node once, selects with Shift and loads nothing remote from this server', async () => {
    const remoteCalls = [];
    const uploads = [];
    await s.run({ open: false }, async (app) => {
      const { openPage } = require('./harness');
      const opened = await openPage(app.context, app.server, {
        storage: { qvx_connection: JSON.stringify({ connected: true, node_id: LOCAL_ID }) },
        before: async (p) => {
          await serveAssets(p, app.server.url, remoteCalls);
          // The server says it is linked (the page follows the server's link).
          await p.route(app.server.url + '/api/status', async (route) => {
            const status = await (await route.fetch()).json();
            await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(Object.assign(status, { platform_linked: true })) });
          });
          await p.route(app.server.url + '/api/nodes', (route) => route.fulfill({ status: 200, contentType: 'application/json',
            body: JSON.stringify({ connected: true, nodes: [{ node_id: LOCAL_ID }, { node_id: REMOTE_ID, status: 'online' }] }) }));
          p.on('request', (r) => new URL(r.url()).pathname.startsWith('/uploads/') && uploads.push(new URL(r.url()).pathname));
        },
      });
      const { page } = opened;
      app.page = page;
      await page.waitForSelector('#nodesPanel .node-row >> nth=1');
      await page.evaluate(() => window.navigate('/assets'));
      await page.waitForSelector('.asset-card');
      const names = () => page.locator('.asset-name').allInnerTexts();
      assert.deepEqual(await names(), ['run.mp4', 'cat.png', 'bird.png']);
      assert.match(await page.locator('.asset-card').first().locator('.asset-meta').innerText(), /^4\.0KB · 3[0-5]s ago · generated$/);
      await page.locator('.view-select').selectOption('name');
      assert.deepEqual(await names(), ['bird.png', 'cat.png', 'run.mp4']);
      await page.locator('.view-select').selectOption('size');
      assert.deepEqual(await names(), ['run.mp4', 'cat.png', 'bird.png']);
      await page.locator('[data-click="assets-filter"][data-filter="image"]').click();
      assert.deepEqual(await names(), ['cat.png', 'bird.png']);
      // Another node's tab (from the account's node list), chosen twice: its
      // entries are added once.
      await page.locator('[data-click="assets-filter"][data-filter="all"]').click();
      await page.locator('[data-node="local"]').click();
      assert.deepEqual(await names(), ['run.mp4', 'cat.png', 'bird.png']);
      uploads.length = 0;
      await page.locator(`[data-node="${REMOTE_ID}"]`).click();
      await page.waitForSelector('.asset-card.remote');
      await page.locator('[data-node="all"]').click();
      await page.locator(`[data-node="${REMOTE_ID}"]`).click();
      await settled(page);
      assert.equal(remoteCalls.length, 2);
      assert.ok(remoteCalls.every((u) => u.endsWith('/api/nodes/' + REMOTE_ID + '/assets')));
      assert.deepEqual(await names(), ['far.mp4', 'remote-cat.png']);
      assert.equal(await page.locator(`[data-node="${REMOTE_ID}"]`).innerText(), 'node_remote0...');
      assert.equal(await page.locator('.asset-card.remote .asset-node').first().innerText(), 'node_rem');
      // Remote cards show placeholders and offer no selection.
      assert.equal(await page.locator('.asset-card.remote img, .asset-card.remote video').count(), 0);
      assert.equal(await page.locator('.asset-card.remote .asset-use').count(), 0);
      await page.locator('.asset-card.remote').first().click();
      assert.equal(await page.locator('.lightbox').count(), 0);
      await page.locator('[data-node="all"]').click();
      assert.equal((await names()).length, 5);
      // "Videos" with "This Node" shows only local videos.
      await page.locator('[data-click="assets-filter"][data-filter="video"]').click();
      await page.locator('[data-node="local"]').click();
      assert.deepEqual(await names(), ['run.mp4']);
      await settled(page);
      assert.deepEqual(uploads.filter((u) => u === '/uploads/remote-only.png' || u === '/uploads/far.mp4'), []);
      // Shift+click selects without the lightbox; a plain click opens it.
      await page.locator('[data-click="assets-filter"][data-filter="all"]').click();
      await page.locator('.asset-card', { hasText: 'bird.png' }).click({ modifiers: ['Shift'] });
      assert.equal(await page.locator('.lightbox').count(), 0);
      assert.ok(await page.locator('.asset-card.selected', { hasText: 'bird.png' }).isVisible());
      assert.match(await page.locator('.asset-card', { hasText: 'bird.png' }).locator('.asset-use').innerText(), /Selected/);
      await page.locator('.asset-card', { hasText: 'cat.png' }).locator('.asset-use').click();
      assert.equal(await page.locator('.asset-card.selected').count(), 2);
      assert.equal(await page.locator('.lightbox').count(), 0);
      await page.locator('.asset-card', { hasText: 'run.mp4' }).click();
      await page.waitForSelector('.lightbox video');
      await page.locator('.lightbox').click({ position: { x: 5, y: 5 } });
      await page.evaluate(() => window.navigate('/'));
      await page.waitForSelector('#assetBar .asset-thumb');
      assert.equal(await page.locator('#assetBar .asset-thumb').count(), 2);
    });
  });
});
