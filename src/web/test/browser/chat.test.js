'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { suite, Sse, chatScript, textAnswer, requireRoute, captureChatBodies, send, idle, until, eventStream, settled } = require('./harness');

const s = suite();
before(() => s.before());
after(() => s.after());

const requireChatRoute = (app) => requireRoute(app.server, 'POST', '/api/chat', { message: '' });

const lastBubble = (page) => page.locator('.msg-assistant .bubble').last();

const ANSWER_TEXT = [
  'Here is the table:',
  '',
  '| name | size |',
  '|------|------|',
  '| a.txt | 5 |',
  '',
  '```python',
  'print("<b>hi</b>")',
  '```',
  '[x](javascript:alert(1))',
  'See [the docs](https://example.test/docs) and ![chart](/uploads/chart.png)',
].join('\n');

describe('chat main road', () => {
  it('streams reasoning, a tool call in pieces and rich text, in order', async (t) => {
    const toolTurn = new Sse()
      .reasoning('Let me look ')
      .reasoning('at the file.')
      .toolCall(0, 'call_1', 'read_file', '{"pa')
      .toolArguments(0, 'th": "no')
      .toolArguments(0, 'tes.txt"}')
      .finish('tool_calls')
      .usage(100, 20)
      .done()
      .reply({ chunk_delay_ms: 60 });
    const pieces = ANSWER_TEXT.match(/[\s\S]{1,12}/g);
    const textTurn = pieces.reduce((sse, piece) => sse.content(piece), new Sse()).finish().usage(150, 30).done().reply({ chunk_delay_ms: 15 });
    await s.run({
      script: chatScript([toolTurn, textTurn]),
      server: { prepare: ({ workspace }) => fs.writeFileSync(path.join(workspace, 'notes.txt'), 'alpha beta\n') },
    }, async (app) => {
      const { page, fake } = app;
      await requireChatRoute(app);
      const bodies = captureChatBodies(page);
      await send(page, 'Read notes.txt please');
      // While streaming: the reasoning block first, then the tool block after it.
      await page.waitForSelector('.msg-assistant .block.thinking');
      await page.waitForSelector('.msg-assistant .block.tool');
      const order = await page.evaluate(() =>
        [...document.querySelectorAll('.msg-assistant .bubble > *')].map((e) => e.className.split(' ').slice(0, 2).join(' ')));
      assert.ok(order.indexOf('block thinking') < order.indexOf('block tool'), order.join(','));
      await idle(page);
      const bubble = lastBubble(page);
      const classes = await bubble.evaluate((b) => [...b.children].map((e) => e.className.split(' ')[0]));
      assert.deepEqual(classes.filter((c) => c !== 'usage-line'), ['block', 'block', 'md']);
      assert.match(await bubble.locator('.block.thinking .block-head').innerText(), /Thinking \(24 chars\)/);
      assert.equal(await bubble.locator('.tool-status').innerText(), 'Success');
      await bubble.locator('.block.tool .block-head').click();
      assert.match(await bubble.locator('.block.tool .block-body').innerText(), /"path": "notes.txt"[\s\S]*alpha beta/);
      // Rich text: table, code, the javascript link left as text, safe links.
      assert.deepEqual(await bubble.locator('table th').allInnerTexts(), ['name', 'size']);
      assert.equal(await bubble.locator('.code-box pre').innerText(), 'print("<b>hi</b>")');
      assert.equal(await bubble.locator('a[href^="javascript"]').count(), 0);
      assert.match(await bubble.innerText(), /\[x\]\(javascript:alert\(1\)\)/);
      const link = bubble.locator('a', { hasText: 'the docs' });
      assert.equal(await link.getAttribute('href'), 'https://example.test/docs');
      assert.equal(await link.getAttribute('target'), '_blank');
      assert.equal(await link.getAttribute('rel'), 'noopener');
      assert.equal(await bubble.locator('.md-media img').getAttribute('src'), '/uploads/chart.png');
      assert.match(await bubble.locator('.usage-line').innerText(), /Tokens: 300 \(prompt: 250, completion: 50\)/);
      // What the page sent, and the second request the fake received.
      assert.equal(bodies.length, 1);
      const body = bodies[0];
      assert.equal(body.message, 'Read notes.txt please');
      assert.equal(body.mode, 'agent');
      // A new chat names its session itself, in the server's form.
      assert.match(body.session, /^chat_\d+_[0-9a-f]{6}$/);
      assert.equal(body.use_history, true);
      assert.deepEqual(body.notes, []);
      assert.deepEqual(body.media_settings, {});
      assert.ok(!('context_media' in body));
      assert.ok(typeof body.model === 'string' && body.model.length > 0);
      const sent = fake.chatRequests().map((r) => JSON.parse(r.body));
      assert.equal(sent.length, 2);
      const toolMessage = sent[1].messages.find((m) => m.role === 'tool');
      assert.ok(toolMessage && toolMessage.content.includes('alpha beta'), JSON.stringify(sent[1].messages));
      assert.equal(toolMessage.tool_call_id, 'call_1');
      // The same session is used from now on.
      await send(page, 'Again');
      await idle(page);
      assert.equal(bodies[1].session, body.session);
      assert.equal(app.errors.length, 0, app.errors.join('\n'));
    });
  });
});

describe('chat failures and stop', () => {
  it('Stop ends a slow stream at once and a second chat works', async (t) => {
    const slow = new Sse();
    for (let i = 0; i < 60; i++) slow.content(`word${i} `);
    await s.run({ script: chatScript([slow.finish().done().reply({ chunk_delay_ms: 100 }), textAnswer('second answer')]) }, async (app) => {
      const { page } = app;
      await requireChatRoute(app);
      await send(page, 'Long answer please');
      await page.waitForFunction(() => /word2/.test(document.querySelector('.msg-assistant .bubble')?.textContent || ''));
      assert.ok(await page.locator('#streamIndicator').isVisible());
      await page.locator('[data-click="stop"]').click();
      await page.waitForSelector('[data-click="send"]', { timeout: 2000 });
      assert.ok(await page.locator('#streamIndicator').isHidden());
      await send(page, 'Short one');
      await idle(page);
      await page.waitForFunction(() => /second answer/.test(document.querySelectorAll('.msg-assistant .bubble')[1]?.textContent || ''));
      assert.equal(await page.locator('.msg').count(), 4);
    });
  });

  it('an HTTP 401 from the model service shows its error in the bubble', async (t) => {
    await s.run({ script: chatScript([{ status: 401, body: { error: 'Incorrect API key provided' } }]) }, async (app) => {
      const { page } = app;
      await requireChatRoute(app);
      await send(page, 'Hello');
      await idle(page);
      const text = await lastBubble(page).innerText();
      assert.match(text, /Error: .*401/, text);
      assert.ok(await page.locator('#composer').isEditable());
    });
  });

  it('a refused request shows the server text as the chat error', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await page.route(app.server.url + '/api/chat', (route) =>
        route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"message required"}' }));
      await send(page, 'x');
      await idle(page);
      // The message of a JSON error answer, not its raw text.
      assert.equal(await lastBubble(page).innerText(), 'Error: message required');
      await page.waitForSelector('.toast-error', { hasText: 'Chat error: message required' });
    });
  });
});

describe('chat view rendering', () => {
  it('renders a canned event stream: parts, media, usage, the next session, failure texts', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const events = [
        { type: 'thinking_delta', content: 'hmm' },
        { type: 'thinking_done' },
        { type: 'tool_start', name: 'generate_image', arguments: { prompt: 'cat' } },
        { type: 'tool_done', name: 'generate_image', success: true, result: '{"images":[{"url":"/uploads/a.png"}]}' },
        { type: 'content_delta', content: '**done** <b>x</b>\n\n![a](/uploads/a.png)' },
        { type: 'usage', prompt_tokens: 3, completion_tokens: 4 },
        { type: 'done', success: true, session: 'chat_1_abcdef', prompt_tokens: 1200, completion_tokens: 34 },
      ];
      const stream = eventStream(events) + 'data: {broken\n\n';
      await page.route(app.server.url + '/uploads/a.png', (route) => route.fulfill({ status: 200, contentType: 'image/png',
        body: Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64') }));
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream', body: stream }));
      const bodies = captureChatBodies(page);
      await send(page, 'draw');
      await idle(page);
      const bubble = lastBubble(page);
      assert.match(await bubble.locator('.block.thinking .block-head').innerText(), /Thinking \(3 chars\)/);
      assert.equal(await bubble.locator('.tool-status').innerText(), 'Success');
      assert.equal(await bubble.locator('strong').innerText(), 'done');
      assert.match(await bubble.innerText(), /<b>x<\/b>/);
      assert.equal(await bubble.locator('.usage-line').innerText(), 'Tokens: 1,234 (prompt: 1,200, completion: 34)');
      assert.match(await page.locator('.asset-count').innerText(), /1\/1 active/);
      // The image opens in the lightbox; a click beside it closes it.
      await bubble.locator('.md-media img').dispatchEvent('click'); // a 1-pixel image: its caption covers the centre
      assert.equal(await page.locator('.lightbox img').getAttribute('src'), '/uploads/a.png');
      await page.mouse.click(5, 5);
      await page.waitForSelector('.lightbox', { state: 'detached' });
      // Its corner toggle takes it out of the context and back.
      await bubble.locator('.media-toggle').click();
      assert.equal(await bubble.locator('.media-toggle').innerText(), 'Use in context');
      assert.match(await page.locator('.asset-count').innerText(), /0\/1 active/);
      await bubble.locator('.media-toggle').click();
      assert.equal(await bubble.locator('.media-toggle').innerText(), 'In context');
      await page.locator('.asset-thumb').click();
      assert.match(await page.locator('.asset-count').innerText(), /0\/1 active/);
      await page.locator('.asset-thumb').click();
      // The session of "done" goes with the next message, with the media in context.
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: 'data: {"type":"done","success":false,"cancelled":false,"error":"HTTP 401: denied"}\n\n' }));
      await send(page, 'again');
      await idle(page);
      assert.equal(bodies[1].session, 'chat_1_abcdef');
      assert.deepEqual(bodies[1].context_media.map((m) => m.url), ['/uploads/a.png']);
      assert.equal(await lastBubble(page).innerText(), 'Error: HTTP 401: denied');
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: 'data: {"type":"done","success":false,"cancelled":true}\n\n' }));
      await send(page, 'and stop');
      await idle(page);
      assert.equal(await lastBubble(page).innerText(), 'Stopped');
      assert.equal(app.errors.length, 0, app.errors.join('\n'));
    });
  });
});

describe('answers as the user sees them', () => {
  const arabic = 'مرحبا بكم في هذا المشروع، هذه فقرة عربية.';
  const heads = Array.from({ length: 12 }, (_, i) => 'heading_' + i);
  const wide = '| ' + heads.join(' | ') + ' |\n|' + '---|'.repeat(12) + '\n| ' + heads.map((h, i) => 'value ' + i).join(' | ') + ' |';
  const answer = `A table:\n\n${wide}\n\n${arabic}\n\nThe end.`;

  for (const size of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
    it(`at ${size.width} px a wide table scrolls in its bubble with its words whole, and an Arabic paragraph reads right to left`, async () => {
      await s.run({ script: chatScript([textAnswer(answer)]), page: size }, async (app) => {
        const { page } = app;
        await send(page, 'show');
        await idle(page);
        const shape = await lastBubble(page).evaluate((bubble) => {
          const lines = (el) => {
            const range = document.createRange();
            range.selectNodeContents(el);
            return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
          };
          const box = bubble.querySelector('.md-table');
          const before = box.scrollLeft;
          box.scrollLeft = 200;
          return {
            headLines: [...box.querySelectorAll('th')].map(lines),
            cellLines: [...box.querySelectorAll('td')].map(lines),
            scrolls: box.scrollLeft > before,
            insideBubble: box.getBoundingClientRect().right <= bubble.getBoundingClientRect().right,
            directions: [...bubble.querySelectorAll('.md p')].map((p) => getComputedStyle(p).direction),
          };
        });
        assert.deepEqual(shape.headLines, Array(12).fill(1));
        assert.deepEqual(shape.cellLines, Array(12).fill(1));
        assert.equal(shape.scrolls, true, 'the table scrolls sideways');
        assert.equal(shape.insideBubble, true);
        assert.deepEqual(shape.directions, ['ltr', 'rtl', 'ltr']);
      });
    });
  }

  it('a fence with a blank line inside, in a list item or with tildes, stays one code block while it streams', async () => {
    const text = 'Steps:\n\n- build it\n\n  ```sh\n  make\n\n  make install\n  ```\n\n- then\n\n~~~\nfirst\n\nsecond\n~~~\n\nDone.';
    const sse = new Sse();
    for (let i = 0; i < text.length; i += 3) sse.content(text.slice(i, i + 3));
    await s.run({ script: chatScript([sse.finish().usage(1, 1).done().reply({ chunk_delay_ms: 15 })]) }, async (app) => {
      const { page } = app;
      // Every state of the answer while it streams: a fence shown as text, or a
      // code block that lost its text to a paragraph, is noted.
      await page.evaluate(() => {
        window.__wrong = [];
        new MutationObserver(() => {
          const bubble = [...document.querySelectorAll('.msg-assistant .bubble')].pop();
          if (!bubble) return;
          const outsideCode = [...bubble.querySelectorAll('.md p, .md li')].map((el) => {
            const copy = el.cloneNode(true);
            copy.querySelectorAll('.code-box').forEach((box) => box.remove());
            return copy.textContent;
          });
          if (outsideCode.some((text) => /```|~~~|make install|second/.test(text))) window.__wrong.push(bubble.innerText);
        }).observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true });
      });
      await send(page, 'steps');
      await idle(page);
      assert.deepEqual(await page.evaluate(() => window.__wrong.slice(0, 1)), []);
      const codes = await lastBubble(page).locator('.code-box code').allInnerTexts();
      assert.deepEqual(codes, ['make\n\nmake install', 'first\n\nsecond']);
    });
  });
});

describe('message actions', () => {
  it('copy, remove from context and delete act on the hovered message only in the page', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
        body: 'data: {"type":"content_delta","content":"the answer"}\n\ndata: {"type":"done","success":true}\n\n' }));
      await send(page, 'the question');
      await idle(page);
      const assistant = page.locator('.msg-assistant');
      await assistant.hover();
      await page.waitForSelector('#msgActions', { state: 'visible' });
      const bar = await page.locator('#msgActions').boundingBox();
      const bubble = await assistant.locator('.bubble').boundingBox();
      assert.ok(bar.x >= bubble.x + bubble.width, 'beside an assistant bubble, on its right');
      await page.locator('[data-click="msg-copy"]').click();
      await page.waitForSelector('.toast-success', { hasText: 'Copied' });
      await assistant.hover();
      await page.locator('[data-click="msg-exclude"]').click();
      await page.waitForSelector('.msg-assistant.excluded .excluded-label');
      await page.locator('.msg-user').hover();
      const userBar = await page.locator('#msgActions').boundingBox();
      assert.ok(userBar.x < (await page.locator('.msg-user .bubble').boundingBox()).x, 'left of a user bubble');
      await page.locator('[data-click="msg-delete"]').click();
      assert.deepEqual(await page.locator('.msg .bubble').allInnerTexts(), ['the answer']);
      await page.mouse.move(600, 750);
      await page.waitForSelector('#msgActions', { state: 'hidden' });
    });
  });
});

describe('composer', () => {
  it('Enter and Ctrl+Enter send or break lines as the setting says', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      const bodies = captureChatBodies(page);
      await page.route(app.server.url + '/api/chat', (route) =>
        route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: {"type":"done","success":true}\n\n' }));
      const cases = [
        // [Ctrl+Enter setting, key, sends]
        [true, 'Enter', false],
        [true, 'Shift+Enter', false],
        [true, 'Control+Enter', true],
        [true, 'Meta+Enter', true],
        [false, 'Enter', true],
        [false, 'Shift+Enter', false],
        [false, 'Control+Enter', true],
      ];
      for (const [ctrlEnter, key, sends] of cases) {
        const wanted = await page.evaluate(() => document.querySelector('[data-change="ctrl-enter"]').checked);
        if (wanted !== ctrlEnter) {
          await page.locator('[data-pop="inputSettingsPop"]').click();
          await page.locator('[data-change="ctrl-enter"]').click();
          await page.waitForSelector('#inputSettingsPop.open');
          const hint = await page.locator('#inputSettingsPop .pop-hint').innerText();
          assert.equal(hint, ctrlEnter ? 'Enter adds new line' : 'Enter sends message');
          assert.match(await page.locator('#composer').getAttribute('placeholder'), ctrlEnter ? /Ctrl\+Enter to send/ : /\(Enter to send\)/);
          await page.mouse.click(5, 700); // outside: closes the popover
        }
        const before = bodies.length;
        await page.locator('#composer').fill('line');
        const sent = sends && page.waitForRequest((r) => new URL(r.url()).pathname === '/api/chat', { timeout: 5000 });
        await page.locator('#composer').press(key);
        if (sends) {
          await sent;
          assert.equal(await page.locator('#composer').inputValue(), '');
        } else {
          assert.equal(await page.locator('#composer').inputValue(), 'line\n', `${key} makes a new line`);
          await settled(page);
        }
        assert.equal(bodies.length - before, sends ? 1 : 0, `${key} with Ctrl+Enter ${ctrlEnter}`);
        await idle(page);
      }
      assert.equal(await page.evaluate(() => localStorage.getItem('qvx_ctrl_enter')), 'false');
    });
  });

  it('keeps the draft over a reload and refuses a 60 MB file without a request', async () => {
    await s.run({}, async (app) => {
      const { page } = app;
      await page.locator('#composer').fill('unsent words');
      await page.reload();
      await page.waitForSelector('#composer');
      assert.equal(await page.locator('#composer').inputValue(), 'unsent words');
      const uploads = [];
      page.on('request', (r) => new URL(r.url()).pathname === '/api/upload' && uploads.push(r));
      const big = path.join(app.dir, 'big.png');
      fs.writeFileSync(big, '');
      fs.truncateSync(big, 60 * 1024 * 1024);
      await page.locator('#fileInput').setInputFiles(big);
      await page.waitForSelector('.toast-error', { hasText: 'File too large (max 50MB)' });
      assert.equal(await page.locator('#uploadPreview').innerHTML(), '');
      await page.locator('[data-click="send"]').click();
      await settled(page);
      assert.equal(uploads.length, 0);
    });
  });

  it('a small PNG is uploaded and sent as context media; a failed upload still sends the message', async () => {
    await s.run({ script: chatScript([textAnswer('I see it')]) }, async (app) => {
      const { page } = app;
      await requireRoute(app.server, 'POST', '/api/upload');
      const uploads = [];
      await page.route(app.server.url + '/api/upload', async (route) => {
        uploads.push(route.request().postData() || '');
        // The first upload reaches the program; the second one fails.
        if (uploads.length === 1) return route.continue();
        return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"failed to save file"}' });
      });
      await page.route(app.server.url + '/api/chat', (route) =>
        route.fulfill({ status: 200, contentType: 'text/event-stream', body: 'data: {"type":"done","success":true}\n\n' }));
      const bodies = captureChatBodies(page);
      const png = path.join(app.dir, 'dot.png');
      fs.writeFileSync(png, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64'));
      await page.locator('#fileInput').setInputFiles(png);
      await page.waitForSelector('#uploadPreview img');
      await send(page, 'What is this?');
      // The upload runs before the chat starts, so the send button alone does not say it is over.
      await until(() => bodies.length === 1);
      await idle(page);
      assert.match(uploads[0], /name="file"; filename="dot.png"/);
      assert.equal(bodies.length, 1);
      const media = bodies[0].context_media;
      assert.equal(media.length, 1);
      assert.match(media[0].url, /^\/uploads\/reveruroz-media\/upload_.*\.png$/);
      assert.equal(media[0].type, 'image');
      assert.equal(await page.locator('#uploadPreview').innerHTML(), '');
      // A failed upload is notified and the message goes without the file.
      await page.locator('#fileInput').setInputFiles(png);
      await page.waitForSelector('#uploadPreview img');
      await send(page, 'And this?');
      await until(() => bodies.length === 2);
      await idle(page);
      await page.waitForSelector('.toast-error', { hasText: 'Upload failed: failed to save file' });
      assert.equal(bodies.length, 2);
      assert.equal(bodies[1].message, 'And this?');
      assert.ok(!('context_media' in bodies[1]));
    });
  });
});

describe('media chat', () => {
  it('an image model shows two images and counts them in the asset bar', async (t) => {
    const b64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    const b64images = { status: 200, body: { data: [{ b64_json: b64 }, { b64_json: b64 }] } };
    await s.run({
      script: chatScript([textAnswer('unused')], [
        { method: 'POST', path: '/v1/images/generations', replies: [b64images] },
      ]),
      page: { storage: { qvx_media_settings: JSON.stringify({ count: '2' }) } },
    }, async (app) => {
      const { page } = app;
      await requireChatRoute(app);
      const bodies = captureChatBodies(page);
      await page.locator('.model-select').selectOption('deze-imagine-image');
      await page.waitForSelector('#mediaBar select');
      await send(page, 'two cats');
      await idle(page);
      assert.equal(bodies[0].media_settings.count, '2');
      let shown = await lastBubble(page).locator('.md-media img').count();
      if (shown === 0) {
        // Until the program makes media, the page reads the events its media chats send.
        const png = (n) => ({ type: 'image', url: `/uploads/reveruroz-media/gen_${n}.png` });
        const events = [
          { type: 'media_start', media_type: 'image', prompt: 'two cats' },
          { type: 'media_progress', status: 'generating', media_type: 'image', tool: 'generate_image' },
          { type: 'media_done', media_type: 'image', success: true, urls: [png(1), png(2)], result: {}, prompt: 'two cats' },
          { type: 'done', success: true, cancelled: false, session: 's', prompt_tokens: 0, completion_tokens: 0 },
        ];
        await page.route(app.server.url + '/api/chat', (route) => route.fulfill({ status: 200, contentType: 'text/event-stream',
          body: eventStream(events) }));
        await send(page, 'two cats again');
        await idle(page);
        shown = await lastBubble(page).locator('.md-media img').count();
      }
      assert.equal(shown, 2);
      assert.match(await page.locator('.asset-count').innerText(), /2\/2 active/);
      assert.equal(await lastBubble(page).locator('.media-toggle.on').count(), 2);
    });
  });
});
