'use strict';
// What the page shows of the server's own state, whatever this browser did or
// remembers: the platform link, the model in use and where the xAI key in use
// comes from; and a save of the settings that stores only what the user changed.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { suite, chatScript, textAnswer, settled, openPage, until } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

const NODE_ID = 'node_0123456789ab';
const LOGIN = { agent_key: 'qvx_agent_test', node_id: NODE_ID, platform_url: '', email: 'dev@example.test',
  user_id: 7, access_token: '', refresh_token: '', expires_at: 0 };
const PLATFORM = [
  { method: 'POST', path: '/platform/api/nodes/list', replies: [{ status: 200, body: { nodes: [{ node_id: 'node_aaaaaaaaaaaa', hostname: 'builder', status: 'online' }] } }] },
  { method: 'POST', path: '/platform/api/nodes/deregister', replies: [{ status: 200, body: { success: true } }] },
];

function writeState(home, file, value) {
  fs.mkdirSync(path.join(home, '.reveruroz'), { recursive: true });
  fs.writeFileSync(path.join(home, '.reveruroz', file), JSON.stringify(value), { mode: 0o600 });
}

const settingsFile = (app) => JSON.parse(fs.readFileSync(path.join(app.dir, 'home', '.reveruroz', 'settings.json'), 'utf8'));
const footer = (page) => page.locator('#sidebarFooter').innerText();

describe('the platform link is the server\'s', () => {
  it('another client\'s unlink is seen after a poll and after a reload, over this browser\'s record', async () => {
    await s.run({
      script: chatScript([textAnswer('x')], PLATFORM),
      server: { local: false, prepare: ({ home }) => writeState(home, 'auth.json', LOGIN) },
      // The record a connect made in this browser leaves.
      page: { clock: true, storage: { qvx_connection: JSON.stringify({ node_id: NODE_ID, node_count: 2, connected: true }) } },
    }, async (app) => {
      const { page } = app;
      await page.waitForSelector('#nodesPanel .node-row >> nth=1');
      assert.match(await footer(page), /Platform/);
      // Another client ends the link.
      const answer = await fetch(app.server.url + '/api/auth/disconnect', { method: 'POST' });
      assert.equal(answer.status, 200);
      await page.locator('#composer').fill('typed and kept');
      await page.clock.runFor(5100);
      await page.waitForFunction(() => !document.getElementById('nodesPanel'));
      assert.match(await footer(page), /Not linked/);
      assert.equal(await page.locator('#composer').inputValue(), 'typed and kept', 'the poll redraws no more than the link');
      assert.equal(await page.evaluate(() => localStorage.getItem('qvx_connection')), null);
      await page.evaluate(() => window.navigate('/settings'));
      await page.waitForSelector('#platformKey');
      assert.match(await page.locator('#accountSection').innerText(), /Not connected/);
      // A reload with a stale record in place still follows the server.
      await page.evaluate((id) => localStorage.setItem('qvx_connection', JSON.stringify({ node_id: id, connected: true })), NODE_ID);
      await page.reload();
      await page.waitForSelector('#app[data-ready]');
      await settled(page);
      assert.match(await page.locator('#accountSection').innerText(), /Not connected/);
      assert.match(await footer(page), /Not linked/);
      assert.equal(await page.evaluate(() => localStorage.getItem('qvx_connection')), null);
    });
  });

  it('a link made elsewhere shows up after a poll, with the account\'s email', async () => {
    await s.run({
      script: chatScript([textAnswer('x')], PLATFORM),
      server: { local: false },
      page: { clock: true, hash: '#/settings' },
    }, async (app) => {
      const { page } = app;
      await page.waitForSelector('#platformKey');
      writeState(path.join(app.dir, 'home'), 'auth.json', LOGIN);
      await page.clock.runFor(5100);
      await page.waitForSelector('[data-click="settings-disconnect"]');
      assert.match(await page.locator('#accountSection').innerText(), new RegExp(`Node ID\\s+${NODE_ID}[\\s\\S]*Email\\s+dev@example\\.test`));
      assert.match(await footer(page), /Platform/);
    });
  });
});

describe('the model in use', () => {
  it('is shown and selected when the server\'s list does not have it', async () => {
    await s.run({ server: { args: ['--model', 'custom-x'] }, page: { hash: '#/settings' } }, async (app) => {
      const { page } = app;
      const models = await (await fetch(app.server.url + '/api/models')).json();
      assert.ok(!models.some((m) => m.id === 'custom-x'), 'the list does not name the model in use');
      for (const select of ['.settings-view select[data-model-select]']) {
        assert.equal(await page.locator(select).inputValue(), 'custom-x');
      }
      await page.evaluate(() => window.navigate('/'));
      await page.waitForSelector('#chatToolbar select[data-model-select]');
      assert.equal(await page.locator('#chatToolbar select[data-model-select]').inputValue(), 'custom-x');
      const first = await page.locator('#chatToolbar select[data-model-select] optgroup[label="Chat"] option').first().innerText();
      assert.equal(first, 'custom-x');
    });
  });
});

describe('the xAI key and the settings save', () => {
  it('says where the key in use comes from and saves only what the user changed', async () => {
    await s.run({
      server: { prepare: ({ home }) => writeState(home, 'settings.json', { model: 'saved-model', other: 1 }) },
      page: { hash: '#/settings', onDialog: (d) => d.accept() },
    }, async (app) => {
      const { page } = app;
      const bodies = [];
      page.on('request', (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/api/settings' && bodies.push(JSON.parse(r.postData())));
      await page.waitForSelector('#xaiKey');
      // The harness gives the server its key in XAI_API_KEY only.
      assert.match(await page.locator('#xaiKey').getAttribute('placeholder'), /XAI_API_KEY/);
      assert.match(await page.locator('#xaiKeyNote').innerText(), /comes from the environment variable XAI_API_KEY; none is saved/);
      // Only the billing changes.
      await page.locator('#billingSelect').selectOption('xai_direct');
      await page.locator('[data-click="settings-save"]').click();
      await page.waitForSelector('.toast-success >> text=Settings saved');
      await settled(page);
      assert.deepEqual(bodies, [{ chat_billing: 'xai_direct' }]);
      assert.deepEqual(settingsFile(app), { chat_billing: 'xai_direct', model: 'saved-model', other: 1 });
      // A key entered here is saved here, and said to be.
      await page.locator('#xaiKey').fill('xai-own-key');
      await page.locator('[data-click="settings-save"]').click();
      await page.waitForFunction(() => /saved — enter to replace/.test(document.getElementById('xaiKey').placeholder));
      assert.deepEqual(bodies[1], { xai_api_key: 'xai-own-key' });
      assert.match(await page.locator('#xaiKeyNote').innerText(), /^Saved in ~\/\.reveruroz\/settings\.json/);
      assert.equal(settingsFile(app).xai_api_key, 'xai-own-key');
      assert.ok(!('workspace' in settingsFile(app)) && !('port' in settingsFile(app)), 'nothing the user left alone is stored');
      // Clearing it sends the key alone; the environment's key is in use again.
      await page.locator('[data-click="settings-clear-key"]').click();
      await page.waitForFunction(() => /XAI_API_KEY/.test(document.getElementById('xaiKey').placeholder));
      assert.deepEqual(bodies[2], { xai_api_key: '' });
      assert.deepEqual(settingsFile(app), { chat_billing: 'xai_direct', model: 'saved-model', other: 1 });
    });
  });
});

describe('two clients on the settings view', () => {
  it('a save sends only what this view changed; untouched fields follow the other client\'s save', async () => {
    await s.run({ page: { clock: true, hash: '#/settings' } }, async (app) => {
      const a = app.page;
      // The clock is the context's: A's runs B's as well.
      const { page: b } = await openPage(app.context, app.server, { hash: '#/settings' });
      try {
        const postsOf = (page) => {
          const posts = [];
          page.on('request', (r) => r.method() === 'POST' && r.url().includes('/api/settings') && posts.push({ path: new URL(r.url()).pathname, body: JSON.parse(r.postData()) }));
          return posts;
        };
        const postsA = postsOf(a);
        const postsB = postsOf(b);
        await a.waitForSelector('#billingSelect');
        await b.waitForSelector('#billingSelect');
        const oldFolder = fs.realpathSync(app.server.workspace);
        assert.equal(await a.locator('#workspaceDir').inputValue(), oldFolder);
        assert.equal(await a.locator('#billingSelect').inputValue(), 'platform');
        // B changes the billing, the folder and the key.
        const other = path.join(app.dir, 'other-workspace');
        fs.mkdirSync(other);
        await b.locator('#billingSelect').selectOption('xai_direct');
        await b.locator('#workspaceDir').fill(other);
        await b.locator('#xaiKey').fill('xai-from-b');
        await b.locator('[data-click="settings-save"]').click();
        await b.waitForSelector('.toast-success >> text=Settings saved');
        await settled(b);
        assert.deepEqual(postsB.map((p) => p.path), ['/api/settings/workspace', '/api/settings']);
        const saved = { chat_billing: 'xai_direct', workspace: fs.realpathSync(other), xai_api_key: 'xai-from-b' };
        assert.deepEqual(settingsFile(app), saved);
        // A's poll brings B's settings into the fields A left alone.
        await a.clock.runFor(5100);
        await a.waitForFunction(() => document.getElementById('billingSelect').value === 'xai_direct');
        await a.waitForFunction((dir) => document.getElementById('workspaceDir').value === dir, fs.realpathSync(other));
        await a.waitForFunction(() => /saved — enter to replace/.test(document.getElementById('xaiKey').placeholder));
        assert.match(await a.locator('#xaiKeyNote').innerText(), /^Saved in ~\/\.reveruroz\/settings\.json/);
        // A saves without a change: nothing of B's settings is sent, nothing goes back.
        await a.locator('[data-click="settings-save"]').click();
        await a.waitForSelector('.toast-success >> text=Settings saved');
        await settled(a);
        assert.deepEqual(postsA, [{ path: '/api/settings', body: {} }]);
        assert.deepEqual(settingsFile(app), saved);
        const status = await (await fetch(app.server.url + '/api/status')).json();
        assert.equal(status.workspace, fs.realpathSync(other));
        assert.equal(status.chat_billing, 'xai_direct');
        // A field that A did change is A's to save, whatever the poll says.
        await a.locator('#billingSelect').selectOption('platform');
        await a.clock.runFor(5100);
        await settled(a);
        assert.equal(await a.locator('#billingSelect').inputValue(), 'platform', 'the poll leaves a changed field alone');
        await a.locator('[data-click="settings-save"]').click();
        await until(() => postsA.length === 2);
        await settled(a);
        assert.deepEqual(postsA[1], { path: '/api/settings', body: { chat_billing: 'platform' } });
      } finally {
        await b.close();
      }
    });
  });
});
