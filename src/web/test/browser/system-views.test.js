'use strict';
// The usage, logs, settings and servers views against the real program.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { suite, chatScript, textAnswer, requireRoute, openPage, settled } = require('./harness');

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

function toastTexts(page) {
  return page.locator('.toast').allInnerTexts();
}

function writeState(home, file, value, mode) {
  fs.mkdirSync(path.join(home, '.reveruroz'), { recursive: true });
  fs.writeFileSync(path.join(home, '.reveruroz', file), JSON.stringify(value), mode ? { mode } : undefined);
}

const DAY = 86400;

describe('usage view', () => {
  const cases = [
    { what: 'one day', days: 1, bars: 1 },
    { what: 'twenty days', days: 20, bars: 14 },
  ];
  for (const c of cases) {
    it(`draws the charts and sums of ${c.what} of ledger records`, async () => {
      // Noon (UTC) of each day, so that each record keeps its own UTC date.
      const today = Math.floor(Date.now() / 1000 / DAY) * DAY;
      const records = [];
      for (let d = c.days - 1; d >= 0; d--) {
        const base = today - d * DAY + (d === 0 ? 0 : DAY / 2);
        records.push({ timestamp: base, prompt_tokens: 1000, completion_tokens: 200, model: 'deze-4.20-beta-0309-reasoning', billing: 'xai_direct', session: 's' });
        records.push({ timestamp: base + 1, prompt_tokens: 500, completion_tokens: 300, billing: 'platform', session: 's' });
      }
      await s.run({ server: { prepare: ({ home }) => writeState(home, 'usage.json', records) }, page: { hash: '#/usage' } }, async (app) => {
        const { page } = app;
        await page.waitForSelector('.stat-card');
        const cards = await page.locator('.stat-card').evaluateAll((list) => list.map((c) => c.innerText.replace(/\s+/g, ' ').trim()));
        const fmt = (n) => (n >= 1000 ? (n / 1000).toFixed(1) + 'k' : String(n));
        assert.deepEqual(cards, [
          `Prompt Tokens (30d) ${fmt(1500 * c.days)}`,
          `Completion Tokens (30d) ${fmt(500 * c.days)}`,
          `Total Tokens (30d) ${fmt(2000 * c.days)}`,
          'Platform balance --',
          'Via platform 0',
          'Via xAI direct 0',
        ]);
        const d = await page.locator('#usageLineChart .line-prompt').getAttribute('d');
        const xs = [...d.matchAll(/[ML](-?[\d.]+) (-?[\d.]+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
        assert.equal(xs[0][0], 40);
        assert.equal(xs.at(-1)[0], 660);
        assert.equal(xs.length, Math.max(2, c.days));
        // Every day has the same prompt sum: the scale's maximum, at the top of the plot.
        assert.ok(xs.every(([, y]) => y === 40));
        assert.equal(await page.locator('#usageBarChart g.bar').count(), c.bars);
        const rows = await page.locator('#recentUsage tbody tr').count();
        assert.equal(rows, Math.min(50, records.length));
        const first = await page.locator('#recentUsage tbody tr').first().locator('td').allInnerTexts();
        assert.deepEqual(first.slice(2), ['--', 'platform', '500', '300']);
        const second = await page.locator('#recentUsage tbody tr').nth(1).locator('td').allInnerTexts();
        assert.deepEqual(second.slice(2), ['deze-4.20-beta', 'xAI', '1,000', '200']);
        assert.match(await page.locator('.card', { hasText: 'Tool Usage' }).innerText(), /0 calls[\s\S]*No tool calls yet/);
      });
    });
  }
});

describe('logs view', () => {
  const now = Date.now();
  const entries = [
    { timestamp: now, level: 'info', category: 'chat', message: 'Chat <b>started</b>', details: { model: 'm' } },
    { timestamp: now - 1000, level: 'warn', category: 'api', message: 'Slow reply', details: {} },
    { timestamp: now - 2000, level: 'error', category: 'system', message: 'Disk full' },
  ];

  it('polls once per 3 s while shown, stops after leaving, filters and clears', async (t) => {
    await s.run({ open: false }, async (app) => {
      let served = 0;
      const { page } = await openPage(app.context, app.server, {
        clock: true,
        hash: '#/logs',
        before: (p) => p.route(app.server.url + '/api/logs?limit=500', (route) => {
          served++;
          route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ entries, total: 42 }) });
        }),
      });
      app.page = page;
      await requireRoute(app.server, 'POST', '/api/logs/clear');
      await page.waitForSelector('.log-row');
      assert.equal(served, 1);
      assert.equal(await page.locator('.log-row').count(), 3);
      const firstRow = await page.locator('.log-row').first().innerText();
      assert.match(firstRow, /^\d\d:\d\d:\d\d\.\d\d\d\s+INFO\s+\[chat\]\s+Chat <b>started<\/b>\s+\{"model":"m"\}$/);
      assert.match(await page.locator('.log-foot').innerText(), /^42 total entries · Showing 3 · Auto-refreshing every 3s$/);
      // Renders in between keep one timer.
      for (let i = 0; i < 5; i++) await page.evaluate(() => window.render());
      await page.clock.runFor(3100);
      for (let i = 0; i < 100 && served < 2; i++) await new Promise((r) => setTimeout(r, 20));
      await new Promise((r) => setTimeout(r, 100));
      assert.equal(served, 2);
      // The "chat" filter keeps entries whose level or category is chat.
      await page.locator('[data-filter="chat"]').click();
      assert.equal(await page.locator('.log-row').count(), 1);
      await page.locator('[data-filter="debug"]').click();
      assert.equal(await page.locator('.log-empty').innerText(), 'No log entries matching filter "debug"');
      await page.locator('[data-filter="all"]').click();
      // Leaving the view: at most one more request within 9 s.
      await page.evaluate(() => window.navigate('/'));
      const before = served;
      await page.clock.runFor(9000);
      await new Promise((r) => setTimeout(r, 300));
      assert.ok(served - before <= 1, `${served - before} requests after leaving`);
      // Clear empties the list on the server and in the page.
      await page.evaluate(() => window.navigate('/logs'));
      const clears = requestsTo(page, 'POST', '/api/logs/clear');
      await page.locator('[data-click="logs-clear"]').click();
      await page.waitForSelector('.log-empty');
      assert.equal(await page.locator('.log-empty').innerText(), 'No log entries');
      assert.equal(clears.length, 1);
    });
  });
});

const VERIFY = '/platform/api/agent/verify-key';
const REGISTER = '/platform/api/nodes/register';
const NODE_ID = 'node_0123456789ab';
const platformNodes = { method: 'POST', path: '/platform/api/nodes/list',
  replies: [{ status: 200, body: { nodes: [{ node_id: NODE_ID, status: 'online' }, { node_id: 'node_aaaaaaaaaaaa', hostname: 'builder', status: 'online' }] } }] };

describe('settings view', () => {
  it('saves without a key, then changes only the directory: workspace first, one notification', async (t) => {
    await s.run({ page: { hash: '#/settings' } }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'POST', '/api/settings/workspace', {});
      const posts = [];
      page.on('request', (r) => r.method() === 'POST' && r.url().includes('/api/settings') && posts.push({ path: new URL(r.url()).pathname, body: JSON.parse(r.postData()) }));
      await page.waitForSelector('[data-click="settings-save"]');
      assert.equal(await page.locator('#workspaceDir').inputValue(), fs.realpathSync(app.server.workspace));
      await page.locator('[data-click="settings-save"]').click();
      await page.waitForSelector('.toast-success >> text=Settings saved');
      assert.deepEqual(posts.map((p) => p.path), ['/api/settings']);
      assert.deepEqual(posts[0].body, {}, 'nothing was changed, nothing is sent');
      // A key with a control character is refused before any request.
      await page.locator('#xaiKey').fill('xai-abc\u0007def');
      await page.locator('[data-click="settings-save"]').click();
      await page.waitForSelector('.toast-error >> text=The xAI API key must not contain control characters');
      assert.equal(posts.length, 1);
      await page.locator('#xaiKey').fill('');
      await page.evaluate(() => document.querySelectorAll('.toast').forEach((x) => x.remove()));
      // Only the directory changes.
      const other = path.join(app.dir, 'other-workspace');
      fs.mkdirSync(other);
      await page.locator('#workspaceDir').fill('  ' + other + '  ');
      await page.locator('[data-click="settings-save"]').click();
      await page.waitForSelector('.toast-success >> text=Settings saved');
      await settled(page);
      assert.deepEqual(posts.slice(1).map((p) => p.path), ['/api/settings/workspace', '/api/settings']);
      assert.deepEqual(posts[1].body, { workspace: other });
      assert.deepEqual(posts[2].body, { workspace: other }, 'the save names the changed folder');
      const saved = JSON.parse(fs.readFileSync(path.join(app.dir, 'home', '.reveruroz', 'settings.json'), 'utf8'));
      assert.deepEqual(saved, { workspace: fs.realpathSync(other) });
      assert.deepEqual(await toastTexts(page), ['Settings saved']);
      assert.equal(await page.locator('#workspaceDir').inputValue(), fs.realpathSync(other));
      const status = await (await fetch(app.server.url + '/api/status')).json();
      assert.equal(status.workspace, fs.realpathSync(other));
    });
  });

  it('connects against the platform, keeps only the shown members, shows the nodes panel, disconnects', async () => {
    await s.run({
      script: chatScript([textAnswer('x')], [
        { method: 'POST', path: VERIFY, replies: [{ status: 200, body: { valid: true, email: 'dev@example.test', user_id: 7 } }] },
        { method: 'POST', path: REGISTER, replies: [{ status: 200, body: { node_id: NODE_ID, node_count: 2, secret: 'never-stored' } }] },
        platformNodes,
        { method: 'POST', path: '/platform/api/nodes/deregister', replies: [{ status: 200, body: { success: true } }] },
      ]),
      page: { hash: '#/settings', onDialog: (d) => d.accept() },
    }, async (app) => {
      const { page } = app;
      await page.waitForSelector('#platformKey');
      assert.match(await page.locator('.card', { hasText: 'Account' }).innerText(), /Not connected/);
      await page.locator('[data-click="settings-connect"]').click();
      await page.waitForSelector('.toast-error >> text=Enter your API key');
      await page.locator('#platformKey').fill('  qvx_agent_good  ');
      await page.locator('[data-click="settings-connect"]').click();
      await page.waitForSelector('.toast-success >> text=Connected to platform!');
      await page.waitForSelector('.setting-value >> text=Connected');
      // The page that linked shows the verified account's email.
      assert.match(await page.locator('#accountSection').innerText(), /Email\s+dev@example\.test/);
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('qvx_connection')));
      assert.deepEqual(stored, { node_id: NODE_ID, email: 'dev@example.test', node_count: 2, connected: true });
      const verify = app.fake.requests().find((r) => r.path === VERIFY);
      assert.equal(JSON.parse(verify.body).agent_key, 'qvx_agent_good');
      assert.match(await page.locator('.card', { hasText: 'Account' }).innerText(), new RegExp(`Node ID\\s+${NODE_ID}[\\s\\S]*Linked Nodes\\s+2`));
      assert.match(await page.locator('#sidebarFooter').innerText(), /Platform/);
      await page.evaluate(() => window.navigate('/'));
      await page.waitForSelector('#nodesPanel .node-row >> nth=1');
      await page.evaluate(() => window.navigate('/settings'));
      await page.locator('[data-click="settings-disconnect"]').click();
      await page.waitForSelector('.toast >> text=Disconnected');
      await page.waitForSelector('#platformKey');
      assert.equal(await page.evaluate(() => localStorage.getItem('qvx_connection')), null);
      assert.match(app.dialogs.at(-1), /^Disconnect from the platform and clear your API key\?/);
    });
  });

  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    it(`at ${size.width} px a browser that did not make the link shows the server's link and can end it`, async () => {
      const login = { agent_key: 'qvx_agent_test', node_id: NODE_ID, platform_url: '', email: 'dev@example.test',
        user_id: 7, access_token: '', refresh_token: '', expires_at: 0 };
      await s.run({
        script: chatScript([textAnswer('x')], [platformNodes,
          { method: 'POST', path: '/platform/api/nodes/deregister', replies: [{ status: 200, body: { success: true } }] }]),
        server: { local: false, prepare: ({ home }) => writeState(home, 'auth.json', login, 0o600) },
        page: Object.assign({ hash: '#/settings', onDialog: (d) => d.accept() }, size),
      }, async (app) => {
        const { page } = app;
        const account = page.locator('.card', { hasText: 'Account' });
        await page.locator('[data-click="settings-disconnect"]').waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem('qvx_connection')), null, 'no connect was made here');
        assert.match(await account.innerText(), new RegExp(`Status\\s+Connected[\\s\\S]*Node ID\\s+${NODE_ID}[\\s\\S]*Email\\s+dev@example\\.test`));
        assert.equal(await page.locator('#platformKey').count(), 0);
        await page.locator('[data-click="settings-disconnect"]').click();
        await page.waitForSelector('.toast >> text=Disconnected');
        await page.waitForSelector('#platformKey');
        assert.ok(app.fake.requests().some((r) => r.path === '/platform/api/nodes/deregister'), 'the server ended the link');
      });
    });
  }

  it('shows the platform error of a refused key, not an expired session', async () => {
    await s.run({
      script: chatScript([textAnswer('x')], [{ method: 'POST', path: VERIFY, replies: [{ status: 401, body: { error: 'Invalid API key' } }] }]),
      page: { hash: '#/settings' },
    }, async (app) => {
      const { page } = app;
      await page.locator('#platformKey').fill('qvx_agent_bad');
      await page.locator('[data-click="settings-connect"]').click();
      await page.waitForSelector('.toast-error >> text=Invalid API key');
      await page.waitForSelector('#connectBtn:not([disabled]) >> text=Connect');
      assert.ok(!(await toastTexts(page)).some((x) => /Session expired/.test(x)));
      assert.equal(await page.evaluate(() => localStorage.getItem('qvx_connection')), null);
    });
  });
});

describe('servers view', () => {
  it('offers the settings when not linked', async () => {
    await s.run({ page: { hash: '#/servers' } }, async (app) => {
      const { page } = app;
      await page.waitForSelector('text=Connect to Platform');
      await page.locator('button', { hasText: 'Go to Settings' }).click();
      await page.waitForSelector('[data-click="settings-save"]');
      assert.equal(await page.evaluate(() => location.hash), '#/settings');
    });
  });

  it('lists the remote servers once per render and renames this node', async (t) => {
    const login = { agent_key: 'qvx_agent_test', node_id: NODE_ID, platform_url: '', email: 'dev@example.test',
      user_id: 7, access_token: '', refresh_token: '', expires_at: 0 };
    const servers = [
      { label: 'alpha <i>', status: 'active', main_ip: '10.0.0.1', region: 'fra', plan: 'small', cost: 0 },
      { hostname: 'beta-host', status: 'stopped' },
      {},
    ];
    await s.run({
      script: chatScript([textAnswer('x')], [
        { method: 'POST', path: '/platform/api/servers/list', replies: [{ status: 200, body: { servers } }] },
        { method: 'POST', path: '/platform/api/nodes/rename', replies: [{ status: 200, body: { success: true } }] },
        platformNodes,
      ]),
      server: { local: false, prepare: ({ home }) => writeState(home, 'auth.json', login, 0o600) },
      page: { hash: '#/servers', onDialog: (d) => (d.type() === 'prompt' ? d.accept('  Workbench  ') : d.dismiss()) },
    }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'GET', '/api/servers');
      const lists = requestsTo(page, 'GET', '/api/servers');
      await page.evaluate(() => window.render());
      await page.waitForSelector('.server-grid .server-card');
      await settled(page);
      assert.equal(lists.length, 1);
      const cards = await page.locator('.server-grid .server-card').evaluateAll((l) => l.map((c) => c.innerText.replace(/\s+/g, ' ').trim()));
      assert.deepEqual(cards, [
        'alpha <i> active IP: 10.0.0.1 Region: fra Plan: small Cost: $0/mo',
        'beta-host stopped IP: -- Region: -- Plan: -- Cost: $0/mo',
        'Server unknown IP: -- Region: -- Plan: -- Cost: $0/mo',
      ]);
      assert.match(await page.locator('.local-node').innerText(), new RegExp(`This Device[\\s\\S]*online[\\s\\S]*Node: ${NODE_ID}`));
      await page.locator('[data-click="rename-node"]').click();
      await page.waitForSelector('.toast-success >> text=Node renamed');
      await page.waitForSelector('.local-node .server-name >> text=Workbench');
      assert.equal(await page.evaluate(() => localStorage.getItem('qvx_node_label')), 'Workbench');
      const rename = app.fake.requests().find((r) => r.path === '/platform/api/nodes/rename');
      assert.ok(rename, 'the rename reached the platform');
      assert.match(rename.body, /Workbench/);
    });
  });
});
