'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./load-page');

// Values made in the page's context have its own prototypes: compare them as JSON.
const plain = (value) => JSON.parse(JSON.stringify(value));
const same = (actual, expected, message) => assert.deepEqual(plain(actual), expected, message);

// Markdown needs a document (its sanitiser works on one): its tests are browser
// tests (browser/markdown.test.js).
const page = loadScripts(['html.js', 'format.js', 'stream.js', 'events.js']);

test('esc escapes markup characters and keeps 0 and false', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    ['', ''],
    [0, '0'],
    [false, 'false'],
    ['a<b>&"c\'', 'a&lt;b&gt;&amp;&quot;c&#39;'],
    ["');window.__pwned=1;//", '&#39;);window.__pwned=1;//'],
  ];
  for (const [input, want] of cases) assert.equal(page.esc(input), want, `esc(${JSON.stringify(input)})`);
});

test('html template escapes values and keeps its own markup', () => {
  const { html, raw } = page;
  const name = '<img src=x onerror=alert(1)>';
  assert.equal(String(html`<b title="${name}">${name}</b>`),
    '<b title="&lt;img src=x onerror=alert(1)&gt;">&lt;img src=x onerror=alert(1)&gt;</b>');
  assert.equal(String(html`<p>${html`<i>${'&'}</i>`}${raw('<br>')}</p>`), '<p><i>&amp;</i><br></p>');
  assert.equal(String(html`${['<', html`<u></u>`]}|${null}|${undefined}|${false}|${0}`), '&lt;<u></u>||||0');
});

test('isSafeUrl allows http(s), local and scheme-less URLs only', () => {
  const cases = [
    ['https://x.test/a', true], ['HTTP://x', true], ['/uploads/a.png', true], ['#top', true],
    ['a/b:c', true], ['page?x=a:b', true], ['img.png', true],
    ['javascript:alert(1)', false], ['JavaScript:x', false], [' javascript:x', false],
    ['data:text/html,x', false], ['vbscript:x', false], ['java\tscript:x', false],
    // Character references are read before the check.
    ['java&#x73;cript:alert(1)', false], ['javascript&colon;x', false], ['java&Tab;script:x', false],
    ['data&#58;text/html,x', false], ['x&#0;:y', false], ['/a?b=1&amp;c=2', true], ['docs/a&b;c.md', true],
  ];
  for (const [url, want] of cases) assert.equal(page.isSafeUrl(url), want, url);
});

test('formatters', () => {
  const { fmtNum, formatFileSize, timeAgo, fmtDate, fmtTime, cutText } = page;
  const num = [[null, '--'], [undefined, '--'], [0, '0'], [999, '999'], [1000, '1.0k'], [1550, '1.6k'],
    [999999, '1000.0k'], [1000000, '1.0M'], [2500000, '2.5M']];
  for (const [n, want] of num) assert.equal(fmtNum(n), want, `fmtNum(${n})`);
  const size = [[0, '0B'], [1023, '1023B'], [1024, '1.0KB'], [1536, '1.5KB'], [1048576, '1.0MB'], [52428800, '50.0MB']];
  for (const [n, want] of size) assert.equal(formatFileSize(n), want, `formatFileSize(${n})`);
  const ago = [[0, '0s ago'], [59, '59s ago'], [60, '1m ago'], [3599, '59m ago'], [3600, '1h ago'],
    [86399, '23h ago'], [86400, '1d ago'], [3 * 86400 + 5, '3d ago']];
  for (const [age, want] of ago) assert.equal(timeAgo(1000000 - age, 1000000), want, `age ${age}`);
  const jan5 = new Date(2026, 0, 5, 9, 7).getTime() / 1000;
  assert.equal(fmtDate(jan5), 'Jan 5');
  assert.match(fmtTime(jan5), /^09:07\s?AM$/);
  assert.equal(cutText('abcdef', 3), 'abc...');
  assert.equal(cutText('abc', 3), 'abc');
});

test('line splitter keeps an incomplete line for the next read', () => {
  const splitter = page.createLineSplitter();
  const events = [];
  const take = (lines) => lines.map(page.parseEventLine).filter(Boolean).forEach((e) => events.push(e));
  take(splitter.push('data: {"type":"content_delta","content":"a"}\n\ndata: {"type":"con'));
  assert.equal(events.length, 1);
  take(splitter.push('tent_delta","content":"b"}\n\ndata: not json\n\n: comment\nevent: x\n'));
  take(splitter.push('data: {"type":"done"}'));
  assert.equal(events.length, 2);
  take(splitter.finish());
  same(events.map((e) => e.type + (e.content || '')), ['content_deltaa', 'content_deltab', 'done']);
  same(splitter.finish(), []);
});

function runEvents(events, state) {
  const msg = page.newAssistantMessage();
  const st = state || { toolLog: [], selectedAssets: [] };
  const effects = events.map((e, i) => page.applyChatEvent(msg, e, st, 1000 + i * 10));
  return { msg, st, effects };
}

test('reducer keeps the order of reasoning, text and tools', () => {
  const { msg, st } = runEvents([
    { type: 'thinking_delta', content: 'th' },
    { type: 'thinking_delta', content: 'ink' },
    { type: 'content_delta', content: 'Hello' },
    { type: 'thinking_delta', content: 'again' },
    { type: 'thinking_done' },
    { type: 'tool_start', name: 'read_file', arguments: { path: 'a' } },
    { type: 'tool_start', name: 'read_file', arguments: { path: 'b' } },
    { type: 'tool_done', name: 'read_file', success: false, result: 'second' },
    { type: 'tool_done', name: 'read_file', result: 'first' },
    { type: 'content_delta' },
    { type: 'content_delta', content: ' world' },
  ]);
  same(msg.parts.map((p) => p.type), ['thinking', 'content', 'thinking', 'tool', 'tool', 'content']);
  assert.equal(msg.parts[0].text, 'think');
  assert.equal(msg.parts[0].done, false);
  assert.equal(msg.parts[2].done, true);
  assert.equal(msg.thinking, 'thinkagain');
  assert.equal(msg.content, 'Hello\n\n world'); // two model turns
  // The first tool_done completes the later-started call of that name.
  same(msg.tools.map((t) => [t.args.path, t.result, t.success, t.duration]),
    [['a', 'first', true, 30], ['b', 'second', false, 10]]);
  same(st.toolLog.map((t) => [t.args.path, t.result, t.done, t.duration]),
    [['a', 'first', true, 30], ['b', 'second', true, 10]]);
  assert.equal(st.toolLog[0].time, new Date(1050).toISOString());
});

test('reducer turns media results into media items and selected assets', () => {
  const { msg, st, effects } = runEvents([
    { type: 'tool_start', name: 'generate_image', arguments: '{bad' },
    { type: 'tool_done', name: 'generate_image', result: '{"images":[{"url":"/uploads/a.png"},"/uploads/b.mp4?x=1"]}' },
    { type: 'tool_start', name: 'generate_video' },
    { type: 'tool_done', name: 'generate_video', result: 'not json' },
    { type: 'media_start', media_type: 'image', prompt: 'cats' },
    { type: 'media_progress', status: 'generating' },
    { type: 'media_done', media_type: 'image', success: true,
      urls: [{ url: '/uploads/c.png', type: 'image' }, { url: '/uploads/d.mp4', type: 'video' }] },
    { type: 'media_done', media_type: 'video', success: false, urls: [], result: { error: 'quota' } },
  ]);
  assert.equal(msg.tools[0].args, '{bad');
  same(msg.media.map((m) => [m.url, m.type, m.inContext]), [
    ['/uploads/a.png', 'image', true], ['/uploads/b.mp4?x=1', 'video', true],
    ['/uploads/c.png', 'image', true], ['/uploads/d.mp4', 'video', true]]);
  assert.equal(st.selectedAssets.length, 4);
  assert.equal(st.selectedAssets[2].thumb_url, '/uploads/c.png');
  assert.equal(msg.content, '![image](/uploads/c.png)\n![video](/uploads/d.mp4)\n*Error: quota*\n');
  assert.equal(msg.mediaStatus, null);
  same(effects.map((e) => e.assetsStale), [false, true, false, false, false, false, true, false]);
});

test('reducer: done carries totals, the session and failure texts', () => {
  const cases = [
    { events: [{ type: 'usage', prompt_tokens: 5, completion_tokens: 1 },
      { type: 'done', success: true, session: 's1', prompt_tokens: 12, completion_tokens: 3 }],
      content: '', usage: { prompt_tokens: 12, completion_tokens: 3 }, session: 's1' },
    { events: [{ type: 'done', success: false, cancelled: false, error: 'HTTP 401: bad key', session: '' }],
      content: '*Error: HTTP 401\\: bad key*', usage: null, session: '' },
    { events: [{ type: 'done', success: false, cancelled: true }], content: '', usage: null, session: '', stopped: true },
    { events: [{ type: 'content_delta', content: 'so far' }, { type: 'done', success: false, cancelled: true, session: 's2' }],
      content: 'so far', usage: null, session: 's2', stopped: true },
    // An answer cut off halfway keeps its text and says why under it.
    { events: [{ type: 'content_delta', content: 'partial' }, { type: 'done', success: false, error: 'x' }],
      content: 'partial', usage: null, session: '', error: 'x', shownError: 'x' },
    { events: [{ type: 'content_delta', content: 'partial' }, { type: 'done', success: false }],
      content: 'partial', usage: null, session: '', error: 'Chat failed', shownError: 'Chat failed' },
  ];
  for (const c of cases) {
    const { msg, effects } = runEvents(c.events);
    const last = effects[effects.length - 1];
    assert.equal(msg.content, c.content);
    assert.equal(msg.error, c.shownError);
    if (!c.stopped && c.events[c.events.length - 1].success === false) assert.equal(last.error, c.error || c.events[c.events.length - 1].error);
    else assert.equal(last.error, '');
    assert.equal(Boolean(msg.stopped), Boolean(c.stopped));
    same(msg.usage, c.usage);
    assert.equal(last.done, true);
    assert.equal(last.session, c.session);
  }
  assert.equal(page.usageLine({ prompt_tokens: 1200, completion_tokens: 34 }), 'Tokens: 1,234 (prompt: 1,200, completion: 34)');
});

test('reducer: an answer that is not whole says why', () => {
  const cases = [
    [{ finish_reason: 'stop' }, undefined],
    [{ finish_reason: 'length', truncated: true }, 'the model stopped at its output limit'],
    [{ finish_reason: 'length' }, 'the model stopped at its output limit'],
    // Neither a finish_reason nor the end mark arrived from the model service.
    [{ truncated: true }, "the model's stream ended before the model said the answer was finished"],
    [{ finish_reason: '', truncated: true }, "the model's stream ended before the model said the answer was finished"],
  ];
  for (const [done, cut] of cases) {
    const { msg } = runEvents([{ type: 'content_delta', content: 'text' }, Object.assign({ type: 'done', success: true }, done)]);
    assert.equal(msg.cut, cut, JSON.stringify(done));
  }
});

test('context media: extra first, each URL once, only in-context items', () => {
  const got = page.collectContextMedia(
    [{ url: '/u/1.png', type: 'image' }],
    [{ url: '/u/1.png', type: 'image', inContext: true }, { url: '/u/2.png', type: 'image', inContext: false },
      { url: '/u/3.png', type: 'image', inContext: true }],
    [{ role: 'user', content: 'x' }, { role: 'assistant', media: [{ url: '/u/3.png', inContext: true },
      { url: '/u/4.mp4', type: 'video', inContext: true }, { url: '/u/5.png', inContext: false }] }]);
  same(got.map((m) => m.url), ['/u/1.png', '/u/3.png', '/u/4.mp4']);
});

test('reducer keeps a break between the texts of two model turns', () => {
  const { msg } = runEvents([
    { type: 'content_delta', content: 'I will read the file.' },
    { type: 'tool_start', name: 'read_file', arguments: { path: 'a' } },
    { type: 'tool_done', name: 'read_file', success: true, result: 'x' },
    { type: 'content_delta', content: 'Done ' },
    { type: 'content_delta', content: 'reading.' },
  ]);
  assert.equal(msg.content, 'I will read the file.\n\nDone reading.');
  same(msg.parts.map((p) => p.type === 'content' ? p.text : p.type), ['I will read the file.', 'tool', 'Done reading.']);
});

test('a stored session is shown as the live chat showed it', () => {
  const stored = [
    { role: 'system', content: 'You are the agent. Long prompt...' },
    { role: 'user', content: 'Read a.txt' },
    { role: 'assistant', content: '<thought>plan it</thought>I will read it.',
      tool_calls: [{ id: 'c1', name: 'read_file', arguments: '{"path":"a.txt"}' }, { id: 'c2', name: 'list_dir', arguments: '{bad' }] },
    { role: 'tool', tool_call_id: 'c1', content: '{"content":"alpha"}' },
    { role: 'tool', tool_call_id: 'c2', content: 'dir listing' },
    { role: 'assistant', content: '', tool_calls: [{ id: 'c3', name: 'read_file', arguments: '{}' }] },
    { role: 'tool', tool_call_id: 'c3', content: 'again' },
    { role: 'assistant', content: 'It says alpha.' },
    { role: 'user', content: 'Thanks' },
    { role: 'assistant', content: '' },
    null,
  ];
  const shown = page.messagesOfSession(stored);
  same(shown.map((m) => m.role), ['user', 'assistant', 'user']);
  const answer = shown[1];
  same(answer.parts.map((p) => p.type), ['thinking', 'content', 'tool', 'tool', 'tool', 'content']);
  assert.equal(answer.parts[0].text, 'plan it');
  assert.equal(answer.parts[0].done, true);
  assert.equal(answer.content, 'I will read it.\n\nIt says alpha.');
  same(answer.tools.map((t) => [t.name, t.args, t.result, t.done]), [
    ['read_file', { path: 'a.txt' }, '{"content":"alpha"}', true], ['list_dir', '{bad', 'dir listing', true],
    ['read_file', {}, 'again', true]]);
});

test('a tool result that is an object with an error counts as failed, live and stored', () => {
  const cases = [
    ['{"error":"no such file"}', true], ['  {"error": {"code": 2}}', true], [{ error: 'x' }, true],
    ['{"error":""}', false], ['{"error":null}', false], ['{"content":"error: none"}', false],
    ['["error"]', false], ['error: plain text', false], ['{broken', false], [null, false], ['', false], [[{ error: 'x' }], false],
  ];
  for (const [result, failed] of cases) assert.equal(page.isErrorResult(result), failed, JSON.stringify(result));
  const { msg, st } = runEvents([
    { type: 'tool_start', name: 'read_file', arguments: { path: 'a' } },
    { type: 'tool_done', name: 'read_file', success: true, result: '{"error":"no such file"}' },
    { type: 'tool_start', name: 'read_file', arguments: { path: 'b' } },
    { type: 'tool_done', name: 'read_file', success: true, result: '{"content":"beta"}' },
  ]);
  same(msg.tools.map((t) => t.success), [false, true]);
  same(st.toolLog.map((t) => t.success), [false, true]);
  const shown = page.messagesOfSession([
    { role: 'user', content: 'go' },
    { role: 'assistant', content: '', tool_calls: [{ id: 'c1', name: 'read_file', arguments: '{}' }, { id: 'c2', name: 'list_dir', arguments: '{}' }] },
    { role: 'tool', tool_call_id: 'c1', content: '{"error":"no such file"}' },
    { role: 'tool', tool_call_id: 'c2', content: '{"entries":[]}' },
    { role: 'tool', tool_call_id: 'gone', content: '{"error":"late"}' },
    { role: 'assistant', content: 'done' },
  ]);
  same(shown[1].tools.map((t) => [t.name, t.success]), [['read_file', false], ['list_dir', null], ['tool', false]]);
});

test('whether a media URL is in context is one fact for the bar and the messages', () => {
  const state = {
    selectedAssets: [{ url: '/u/a.png', type: 'image', inContext: true, thumb_url: '/u/a.png' }],
    messages: [{ role: 'assistant', media: [{ url: '/u/a.png', type: 'image', inContext: true }] },
      { role: 'assistant', media: [{ url: '/u/a.png', type: 'image', inContext: true }, { url: '/u/b.mp4', type: 'video', inContext: true }] }],
  };
  const sent = () => page.collectContextMedia([], state.selectedAssets, state.messages).map((m) => m.url);
  // Off in the bar: off in every message too, so it is not sent.
  page.setMediaContext(state, '/u/a.png', false);
  same(state.messages.map((m) => m.media[0].inContext), [false, false]);
  same(sent(), ['/u/b.mp4']);
  // Removed from the bar, then turned on from a message: back in the bar.
  page.setMediaContext(state, '/u/a.png', true);
  same(page.removeMediaFromContext(state, 0).url, '/u/a.png');
  same(state.selectedAssets, []);
  same(sent(), ['/u/b.mp4']);
  page.setMediaContext(state, '/u/a.png', true, 'image');
  same(state.selectedAssets, [{ url: '/u/a.png', type: 'image', inContext: true, thumb_url: '/u/a.png' }]);
  same(sent(), ['/u/a.png', '/u/b.mp4']);
  // A URL turned off that the bar does not hold is not added to it.
  page.setMediaContext(state, '/u/b.mp4', false);
  same(state.selectedAssets.map((a) => a.url), ['/u/a.png']);
  same(sent(), ['/u/a.png']);
  assert.equal(page.removeMediaFromContext(state, 5), null);
});

test('invented session ids have the server\'s form', () => {
  const tools = loadScripts(['html.js', 'events.js'], { crypto: { getRandomValues: (a) => a.fill(171) } });
  assert.equal(tools.inventSessionId(1700000000999, [0x0a, 0xbc, 0xde]), 'chat_1700000000_0abcde');
  assert.match(tools.inventSessionId(), /^chat_\d{10}_[0-9a-f]{6}$/);
});
