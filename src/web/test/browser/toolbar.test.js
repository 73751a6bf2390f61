'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { suite, chatScript, textAnswer, requireRoute, openPage, captureChatBodies, writeSession, send, settled } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

// Answers every chat of the page with a bare "done", so that toolbar tests see
// what the page sends without depending on the chat route.
async function answerChatsLocally(app) {
  await app.page.route(app.server.url + '/api/chat', (route) =>
    route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: {"type":"done","success":true}\n\n' }));
}

// Sends `text` and waits until its chat has ended.
async function sendAndWait(page, text) {
  await send(page, text);
  await page.waitForSelector('[data-click="send"]');
}

// Stored sessions under the temporary HOME, each with its modification time.
function writeSessions(home, sessions) {
  for (const { name, messages, modified } of sessions) {
    fs.utimesSync(writeSession(home, name, messages), modified, modified);
  }
}

const SESSIONS = [
  { name: 'middle', modified: 1700000200, messages: [{ role: 'user', content: 'm' }] },
  { name: 'newest', modified: 1700000300, messages: [
    { role: 'system', content: 'You are careful.' },
    { role: 'user', content: 'List files' },
    { role: 'assistant', content: '<thought>look first</thought>Calling a tool',
      tool_calls: [{ id: 'call_1', name: 'list_files', arguments: '{"dir":"."}' }] },
    { role: 'tool', content: 'a.txt b.txt', tool_call_id: 'call_1' },
    { role: 'assistant', content: '', tool_calls: [{ id: 'call_2', name: 'read_file', arguments: '{"path":"a.txt"}' }] },
    { role: 'tool', content: 'alpha', tool_call_id: 'call_2' },
    { role: 'assistant', content: 'Two files.' },
  ] },
  { name: 'oldest', modified: 1700000100, messages: [] },
];

describe('sessions', () => {
  it('lists newest first, loads a stored session, deletes the current one', async (t) => {
    await s.run({ server: { prepare: ({ home }) => writeSessions(home, SESSIONS) } }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'GET', '/api/sessions');
      await answerChatsLocally(app);
      await page.locator('[data-pop="histPop"]').click();
      await page.waitForSelector('#histPop.open .session-row');
      assert.deepEqual(await page.locator('.session-name').allInnerTexts(), ['newest', 'middle', 'oldest']);
      assert.match(await page.locator('.session-row').first().locator('.session-meta').innerText(), /^7 messages · Nov 1\d$/);
      assert.match(await page.locator('.session-row', { hasText: 'middle' }).locator('.session-meta').innerText(), /^1 message · /);
      await page.locator('.session-row', { hasText: 'newest' }).click();
      await page.waitForFunction(() => document.querySelectorAll('.msg').length === 2);
      assert.ok(await page.locator('#histPop').isHidden());
      // Shown as the live chat showed it: no system prompt, one answer with its
      // collapsed reasoning, its text and its tool calls with their results.
      assert.deepEqual(await page.locator('.msg .msg-label').allInnerTexts(), ['You', 'Assistant']);
      const answer = page.locator('.msg-assistant .bubble');
      assert.doesNotMatch(await page.locator('#chatMessages').innerText(), /You are careful|<thought>|tool_call/);
      const blocks = await answer.evaluate((b) => [...b.children].map((e) => e.className.split(' ').slice(0, 2).join(' ')));
      assert.deepEqual(blocks.filter((c) => c !== 'usage-line'), ['block thinking', 'md', 'block tool', 'block tool', 'md']);
      assert.equal(await answer.locator('.block.thinking .block-head').innerText(), 'Thinking (10 chars)');
      assert.ok(await answer.locator('.thinking-text').isHidden());
      assert.deepEqual(await answer.locator('.block.tool .tool-name').allInnerTexts(), ['list_files', 'read_file']);
      await answer.locator('.block.tool .block-head').first().click();
      assert.match(await answer.locator('.block.tool .block-body').first().innerText(), /"dir": "\."[\s\S]*a\.txt b\.txt/);
      assert.deepEqual(await answer.locator('.md').allInnerTexts(), ['Calling a tool', 'Two files.']);
      await page.locator('[data-pop="histPop"]').click();
      await page.waitForSelector('.session-row.current', { hasText: 'newest' });
      // Delete the current session: confirmed, the conversation and the session go.
      app.page.removeAllListeners('dialog');
      page.once('dialog', (d) => {
        assert.equal(d.message(), 'Delete session "newest"?');
        d.accept();
      });
      await page.locator('.session-row', { hasText: 'newest' }).hover();
      await page.locator('.session-row', { hasText: 'newest' }).locator('[data-click="delete-session"]').click();
      await page.waitForFunction(() => document.querySelectorAll('.session-row').length === 2);
      assert.equal(await page.locator('.msg').count(), 0);
      assert.ok(!fs.existsSync(path.join(app.server.home, '.reveruroz', 'sessions', 'newest')));
      const bodies = captureChatBodies(page);
      await page.mouse.click(600, 200);
      await sendAndWait(page, 'fresh start');
      // A new session, named by the page.
      assert.match(bodies[0].session, /^chat_\d+_[0-9a-f]{6}$/);
    });
  });

  it('a session that fails to load leaves the conversation and the session as they were', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await answerChatsLocally(app);
      await page.route(app.server.url + '/api/sessions', (route) =>
        route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([{ name: 'broken', modified: 1, message_count: 2 }]) }));
      await page.route(app.server.url + '/api/sessions/broken', (route) => route.fulfill({ status: 500, body: 'load failed' }));
      const bodies = captureChatBodies(page);
      await sendAndWait(page, 'first');
      await page.locator('[data-pop="histPop"]').click();
      await page.locator('.session-row', { hasText: 'broken' }).click();
      await page.waitForSelector('.toast-error', { hasText: 'load failed' });
      assert.equal(await page.locator('.msg-user').count(), 1);
      await page.mouse.click(600, 200);
      await sendAndWait(page, 'second');
      assert.equal(bodies[1].session, bodies[0].session);
    });
  });

  it('shows the session list failures in the popover', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const cases = [
        [{ status: 200, contentType: 'application/json', body: '[]' }, 'No sessions yet — send a message to create one'],
        [{ status: 200, contentType: 'application/json', body: '{"a":1}' }, 'Unexpected sessions response'],
        [{ status: 500, body: 'boom' }, 'Could not load sessions'],
      ];
      for (const [reply, text] of cases) {
        await page.unroute(app.server.url + '/api/sessions');
        await page.route(app.server.url + '/api/sessions', (route) => route.fulfill(reply));
        await page.locator('[data-pop="histPop"]').click();
        await page.waitForSelector('#sessionList .pop-empty', { hasText: text });
        await page.locator('[data-pop="histPop"]').click(); // its own button closes it
        assert.ok(await page.locator('#histPop').isHidden());
      }
    });
  });
});

describe('notes, context and model', () => {
  it('notes on and off and the Context switch reach the request', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await answerChatsLocally(app);
      const bodies = captureChatBodies(page);
      await page.locator('[data-pop="notesPop"]').click();
      assert.equal(await page.locator('#notesPop .pop-empty').innerText(), 'No notes yet');
      await page.locator('[data-click="note-input"]').click();
      for (const text of ['Answer in French', '   ', 'Be brief']) {
        await page.locator('#noteInput').fill(text);
        await page.locator('#noteInput').press('Enter');
        // the popover stays open with the input emptied and focused; a blank note is not added
        await page.waitForSelector('#notesPop.open');
        assert.equal(await page.locator('#noteInput').inputValue(), text.trim() ? '' : text);
        assert.ok(await page.locator('#noteInput').evaluate((e) => e === document.activeElement));
      }
      assert.deepEqual(await page.locator('.note-text').allInnerTexts(), ['Answer in French', 'Be brief']);
      assert.equal(await page.locator('[data-pop="notesPop"] .badge').innerText(), '2');
      await page.locator('[data-change="note-toggle"]').first().click();
      assert.equal(await page.locator('[data-pop="notesPop"] .badge').innerText(), '1');
      await page.mouse.click(600, 200);
      assert.ok(await page.locator('#notesPop').isHidden());
      await sendAndWait(page, 'one');
      assert.deepEqual(bodies[0].notes, ['Be brief']);
      assert.equal(bodies[0].use_history, true);
      await page.locator('[data-click="toggle-context"]').click();
      assert.equal(await page.locator('[data-click="toggle-context"]').getAttribute('title'), 'Context: OFF');
      await sendAndWait(page, 'two');
      assert.equal(bodies[1].use_history, false);
      // Both survive a reload.
      await page.reload();
      await page.waitForSelector('#composer');
      assert.equal(await page.locator('[data-click="toggle-context"]').getAttribute('title'), 'Context: OFF');
      assert.equal(await page.locator('[data-pop="notesPop"] .badge').innerText(), '1');
    });
  });

  it('an image model shows the media bar and is saved on the server', async (t) => {
    await s.run({}, async (app) => {
      const { page, server } = app;
      await answerChatsLocally(app);
      const groups = await page.locator('.model-select optgroup').evaluateAll((g) => g.map((x) => x.label));
      assert.deepEqual(groups.slice(-2), ['Image Generation', 'Video Generation']);
      assert.equal(await page.locator('#mediaBar select').count(), 0);
      const saved = page.waitForRequest((r) => new URL(r.url()).pathname === '/api/settings' && r.method() === 'POST');
      await page.locator('.model-select').selectOption('deze-imagine-image');
      assert.deepEqual(JSON.parse((await saved).postData()), { model: 'deze-imagine-image' });
      assert.deepEqual(await page.locator('#mediaBar label').allInnerTexts().then((l) => l.map((x) => x.split('\n')[0].trim())),
        ['Ratio', 'Resolution', 'Count']);
      await page.locator('#mediaBar select[data-key="count"]').selectOption('3');
      const bodies = captureChatBodies(page);
      await sendAndWait(page, 'a cat');
      assert.deepEqual(bodies[0].media_settings, { count: '3' });
      assert.equal(bodies[0].model, 'deze-imagine-image');
      await page.locator('.model-select').selectOption('deze-imagine-video');
      assert.deepEqual(await page.locator('#mediaBar label').allInnerTexts().then((l) => l.map((x) => x.split('\n')[0].trim())),
        ['Duration', 'Ratio', 'Resolution']);
      await requireRoute(server, 'POST', '/api/settings', {});
      await settled(page);
      const status = await (await fetch(server.url + '/api/status')).json();
      assert.equal(status.model, 'deze-imagine-video');
    });
  });
});

describe('nodes panel', () => {
  const platformNodes = {
    method: 'POST', path: '/platform/api/nodes/list',
    replies: [{ status: 200, body: { nodes: [
      { node_id: 'node_0123456789ab', label: 'Duplicate of me', hostname: 'here', port: 8080, status: 'online' },
      { node_id: 'node_aaaaaaaaaaaa', label: '', hostname: 'builder', port: 9000, status: 'online' },
      { node_id: 'node_bbbbbbbbbbbb', hostname: '', status: 'offline' },
    ] } }],
  };

  it('a node linked on the server shows its nodes, the local node first', async () => {
    const login = { agent_key: 'qvx_agent_test', node_id: 'node_0123456789ab', platform_url: '', email: 'dev@example.test',
      user_id: 7, access_token: '', refresh_token: '', expires_at: 0 };
    await s.run({
      script: chatScript([textAnswer('x')], [platformNodes]),
      server: {
        local: false,
        prepare: ({ home }) => {
          fs.mkdirSync(path.join(home, '.reveruroz'), { recursive: true });
          fs.writeFileSync(path.join(home, '.reveruroz', 'auth.json'), JSON.stringify(login), { mode: 0o600 });
        },
      },
      open: false,
    }, async (app) => {
      await requireRoute(app.server, 'GET', '/api/nodes');
      const { page } = await openPage(app.context, app.server, { storage: { qvx_node_label: 'My <b>laptop</b>' } });
      app.page = page;
      await page.waitForSelector('#nodesPanel .node-row');
      const rows = await page.locator('#nodesPanel .node-row').evaluateAll((r) => r.map((x) => x.innerText.replace(/\s+/g, ' ').trim()));
      assert.deepEqual(rows, [
        'My <b>laptop</b> local node_0123456789ab',
        'builder builder:9000',
        'node_bbbbbbbbbbbb unknown',
      ]);
      assert.match(await page.locator('#nodesPanel .nodes-head').innerText(), /Connected Nodes\s*3/);
      assert.match(await page.locator('#sidebarFooter').innerText(), /Platform/);
      // At 768 px or less the panel is hidden.
      await page.setViewportSize({ width: 700, height: 800 });
      assert.ok(await page.locator('#nodesPanel').isHidden());
    });
  });

  it('a failed node list still ends the spinner', async () => {
    const login = { agent_key: 'qvx_agent_test', node_id: 'node_000000000001', platform_url: '', email: 'dev@example.test',
      user_id: 7, access_token: '', refresh_token: '', expires_at: 0 };
    const prepare = ({ home }) => {
      fs.mkdirSync(path.join(home, '.reveruroz'), { recursive: true });
      fs.writeFileSync(path.join(home, '.reveruroz', 'auth.json'), JSON.stringify(login), { mode: 0o600 });
    };
    // The server is linked (the page follows the server's link); this browser's
    // record of the link names the node.
    await s.run({ server: { prepare }, page: { storage: { qvx_connection: JSON.stringify({ connected: true, node_id: 'node_000000000001' }) } } }, async (app) => {
      const { page } = app;
      await page.route(app.server.url + '/api/nodes', (route) => route.fulfill({ status: 500, body: 'down' }));
      await page.reload();
      await page.waitForSelector('#nodesPanel .pop-empty', { hasText: 'No other nodes' });
      assert.equal(await page.locator('#nodesPanel .node-row').count(), 1);
      assert.equal(await page.locator('#nodesPanel .spinner').count(), 0);
    });
  });
});
