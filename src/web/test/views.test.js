'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./load-page');

const plain = (value) => JSON.parse(JSON.stringify(value));
const same = (actual, expected, message) => assert.deepEqual(plain(actual), expected, message);

const page = loadScripts(['html.js', 'format.js', 'viewdata.js']);

test('visibleAssets filters by type and node and orders by date, name or size', () => {
  const list = [
    { id: 1, type: 'image', filename: 'b.png', size: 5, created_at: 100 },
    { id: 2, type: 'video', filename: 'a.mp4', size: 50, created_at: 300, node_id: 'me' },
    { id: 3, type: 'video', filename: 'c.mp4', size: 1, created_at: 200, node_id: 'other' },
    null,
  ];
  const ids = (args) => page.visibleAssets(list, ...args, 'me').map((e) => e.id);
  const cases = [
    [['all', 'all', 'date'], [2, 3, 1]],
    [['all', 'all', 'name'], [2, 1, 3]],
    [['all', 'all', 'size'], [2, 1, 3]],
    [['video', 'local', 'date'], [2]],
    [['all', 'local', 'date'], [2, 1]],
    [['image', 'other', 'date'], []],
    [['all', 'other', 'date'], [3]],
  ];
  for (const [args, want] of cases) same(ids(args), want, args.join(' '));
  // Without a known local id only entries without a node are local.
  same(page.visibleAssets(list, 'all', 'local', 'date', '').map((e) => e.id), [1]);
});

test('node tabs and merging of another node\'s entries', () => {
  const list = [{ id: 1 }, { id: 2, node_id: 'n2' }, { id: 3, node_id: 'me' }, { id: 4, node_id: 'n2' }];
  same(page.assetNodeTabs(list, [{ node_id: 'n9' }, { node_id: 'me' }, { node_id: 'n2' }, null], 'me'), ['n2', 'n9']);
  const incoming = [{ id: 2, node_id: 'n2' }, { id: 1, node_id: 'n2' }, { id: 1, node_id: 'n2' }, 'junk'];
  const merged = page.mergeAssets(list, incoming);
  same(merged.map((e) => [e.id, e.node_id || null]), [[1, null], [2, 'n2'], [3, 'me'], [4, 'n2'], [1, 'n2']]);
  same(page.mergeAssets(merged, incoming).length, merged.length);
});

test('tab rules of the editor', () => {
  // [closed index, tab count, tab to activate]
  const cases = [[1, 3, 1], [2, 3, 1], [0, 3, 0], [0, 1, -1], [0, 2, 0], [1, 2, 0]];
  for (const [closed, count, want] of cases) assert.equal(page.tabAfterClose(closed, count), want, `${closed} of ${count}`);
  same(page.replaceSelection('abcdef', 1, 4, '  '), { text: 'a  ef', caret: 3 });
  same(page.replaceSelection('', 0, 0, '  '), { text: '  ', caret: 2 });
  assert.equal(page.lineCount('a\nb\n'), 3);
  assert.equal(page.lineCount(''), 1);
});

test('blocks of a long tree level cover every row once', () => {
  const cases = [[0, 100, []], [1, 100, [[0, 1]]], [100, 100, [[0, 100]]], [101, 100, [[0, 100], [100, 101]]], [250, 100, [[0, 100], [100, 200], [200, 250]]]];
  for (const [count, size, want] of cases) same(page.blockRanges(count, size), want, `${count} by ${size}`);
});

test('a workspace change keeps only the modified tabs the user keeps, asking once for each', () => {
  const tabs = [
    { path: 'clean', loaded: true, text: 'x', saved: 'x' },
    { path: 'kept', loaded: true, text: 'new', saved: 'old' },
    { path: 'loading', loading: true, loaded: false, text: '', saved: '' },
    { path: 'unreadable', loaded: false, text: 'Error loading file', saved: 'Error loading file' },
    { path: 'dropped', loaded: true, text: 'new', saved: 'old' },
  ];
  const modified = (tab) => tab.loaded && tab.text !== tab.saved;
  const asked = [];
  const kept = page.tabsKeptOnWorkspaceChange(tabs, modified, (tab) => {
    asked.push(tab.path);
    return tab.path === 'kept';
  });
  same(kept.map((t) => t.path), ['kept']);
  same(asked, ['kept', 'dropped']);
  same(page.tabsKeptOnWorkspaceChange([], modified, () => true), []);
  // A tab read from the new workspace itself is kept without asking.
  const own = [{ path: 'own', workspace: '/b', loaded: true, text: 'x', saved: 'x' }, { path: 'old', workspace: '/a', loaded: true, text: 'y', saved: 'x' }];
  const askedNow = [];
  same(page.tabsKeptOnWorkspaceChange(own, modified, (tab) => askedNow.push(tab.path) && false, '/b').map((t) => t.path), ['own']);
  same(askedNow, ['old']);
});

test('usage is summed per UTC day in date order', () => {
  const day = Date.UTC(2026, 2, 10) / 1000;
  const history = [
    { timestamp: day + 86400 + 5, prompt_tokens: 1, completion_tokens: 2 },
    { timestamp: day + 86399, prompt_tokens: 10, completion_tokens: 20 },
    { timestamp: day, prompt_tokens: 100, completion_tokens: '7' },
    { timestamp: 'x', prompt_tokens: 1000 },
    null,
  ];
  same(page.usageByDay(history), [
    { day: '2026-03-10', prompt: 110, completion: 27 },
    { day: '2026-03-11', prompt: 1, completion: 2 },
  ]);
});

test('line chart geometry', () => {
  const one = page.lineChartGeometry([{ day: '2026-03-10', prompt: 50, completion: 25 }]);
  same(one.prompt, [{ x: 40, y: 40 }, { x: 660, y: 40 }]);
  same(one.completion, [{ x: 40, y: 100 }, { x: 660, y: 100 }]);
  same(one.grid.map((g) => [g.y, g.value]), [[40, 50], [70, 38], [100, 25], [130, 13], [160, 0]]);
  same(one.labels.map((l) => l.text), ['03-10', '03-10']);
  assert.equal(page.pathOf(one.prompt), 'M40 40 L660 40');
  // Fifteen days: a label under every second day; zero usage scales to 1.
  const days = Array.from({ length: 15 }, (_, i) => ({ day: `2026-03-${String(i + 1).padStart(2, '0')}`, prompt: 0, completion: 0 }));
  const many = page.lineChartGeometry(days);
  assert.equal(many.max, 1);
  same(many.labels.map((l) => l.text), ['03-01', '03-03', '03-05', '03-07', '03-09', '03-11', '03-13', '03-15']);
  assert.equal(many.prompt[14].x, 660);
  assert.ok(many.prompt.every((p) => p.y === 160));
});

test('bar chart geometry: the last 14 days, centred bars stacked prompt first', () => {
  const days = Array.from({ length: 20 }, (_, i) => ({ day: `2026-04-${String(i + 1).padStart(2, '0')}`, prompt: i + 1, completion: 20 - i }));
  const g = page.barChartGeometry(days);
  assert.equal(g.bars.length, 14);
  assert.equal(g.max, 21);
  same(g.bars.map((b) => b.label).slice(0, 2), ['7', '8']);
  const slot = 620 / 14;
  const width = Math.min(24, 0.6 * slot);
  const first = g.bars[0];
  assert.equal(first.width, width);
  assert.ok(Math.abs(first.x - (40 + (slot - width) / 2)) < 1e-9);
  assert.ok(Math.abs(first.prompt.height - (100 * 7) / 21) < 1e-9);
  assert.ok(Math.abs(first.prompt.y + first.prompt.height - 140) < 1e-9);
  assert.ok(Math.abs(first.completion.y + first.completion.height - first.prompt.y) < 1e-9);
  // Two days: the bar is 24 wide at most.
  assert.equal(page.barChartGeometry(days.slice(0, 2)).bars[0].width, 24);
  same(page.barChartGeometry([]).bars, []);
});

test('log rows: filter, time and details', () => {
  const entries = [{ level: 'info', category: 'chat' }, { level: 'chat', category: 'x' }, { level: 'warn', category: 'api' }, null];
  assert.equal(page.filterLogEntries(entries, 'chat').length, 2);
  assert.equal(page.filterLogEntries(entries, 'all').length, 4);
  assert.equal(page.filterLogEntries(entries, 'debug').length, 0);
  const ms = new Date(2026, 0, 2, 3, 4, 5, 7).getTime();
  assert.equal(page.logTime(ms), '03:04:05.007');
  assert.equal(page.logDetails({}), '');
  assert.equal(page.logDetails(null), '');
  assert.equal(page.logDetails({ a: 1 }), ' {"a":1}');
  assert.equal(page.logDetails({ a: 'x'.repeat(300) }), ' ' + ('{"a":"' + 'x'.repeat(300)).slice(0, 200) + '...');
});

test('the editor form of a file and its bytes again', () => {
  // [content, editor text, line break, read-only reason]
  const cases = [
    ['', '', '\n', null],
    ['\nfirst\n', '\nfirst\n', '\n', null],
    ['a\r\nb\r\n', 'a\nb\n', '\r\n', null],
    ['\r\n\r\nx', '\n\nx', '\r\n', null],
    ['a\rb\r', 'a\nb\n', '\r', null],
    ['a\nb', 'a\nb', '\n', null],
    ['\tx\t\n', '\tx\t\n', '\n', null],
    ['a\r\nb\nc', 'a\nb\nc', undefined, /mixes line endings/],
    ['a\rb\n', 'a\nb\n', undefined, /mixes line endings/],
    ['a\u0000b', 'a\u0000b', undefined, /NUL bytes/],
    // A byte order mark stays out of the text and goes back in front of it.
    ['\uFEFFa\r\nb', 'a\nb', '\r\n', null],
    ['\uFEFF', '', '\n', null],
    ['a\uFEFFb', 'a\uFEFFb', '\n', null],
  ];
  for (const [content, text, eol, problem] of cases) {
    const form = page.editorForm(content);
    const label = JSON.stringify(content);
    assert.equal(form.text, text, label);
    if (problem) {
      assert.match(form.problem, problem, label);
      continue;
    }
    assert.equal(form.problem, undefined, label);
    assert.equal(form.eol, eol, label);
    const bom = content.startsWith('\uFEFF') ? '\uFEFF' : '';
    assert.equal(form.bom, bom, label);
    assert.equal(page.fileContentOf(form.text, form.eol, form.bom), content, label);
    assert.equal(page.fileContentOf('X\n' + form.text, form.eol, form.bom), bom + 'X' + eol + content.slice(bom.length), label);
  }
});
