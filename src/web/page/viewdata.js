// Pure helpers of the workspace and system views: the gallery's filter and
// order, the editor's tab rules, the usage charts' geometry, the log rows.
// Nothing here touches the DOM or the state object.
const ViewData = (() => {
const { cutText } = Format;

// --- Assets ------------------------------------------------------------------

function isLocalAsset(entry, localNodeId) {
  return !entry.node_id || (Boolean(localNodeId) && entry.node_id === localNodeId);
}

// The entries shown for a type filter ("all", "image", "video"), a node filter
// ("all", "local" or a node id) and an order ("date", "name", "size").
function visibleAssets(list, typeFilter, nodeFilter, sort, localNodeId) {
  const shown = list.filter((entry) => {
    if (!entry || typeof entry !== 'object') return false;
    if (typeFilter !== 'all' && entry.type !== typeFilter) return false;
    if (nodeFilter === 'local') return isLocalAsset(entry, localNodeId);
    if (nodeFilter !== 'all') return entry.node_id === nodeFilter;
    return true;
  });
  const by = {
    date: (a, b) => (Number(b.created_at) || 0) - (Number(a.created_at) || 0),
    name: (a, b) => String(a.filename || '').localeCompare(String(b.filename || '')),
    size: (a, b) => (Number(b.size) || 0) - (Number(a.size) || 0),
  };
  return shown.sort(by[sort] || by.date);
}

// Node ids of the tabs after "All Nodes" and "This Node": the other nodes of the
// entries in list order, then those of the account's node list.
function assetNodeTabs(list, nodes, localNodeId) {
  const ids = [];
  const add = (id) => {
    if (typeof id === 'string' && id && id !== localNodeId && !ids.includes(id)) ids.push(id);
  };
  for (const entry of list) if (entry) add(entry.node_id);
  for (const node of nodes || []) if (node) add(node.node_id);
  return ids;
}

// Appends the entries of `incoming` whose pair of "id" and "node_id" is new.
function mergeAssets(list, incoming) {
  const key = (e) => JSON.stringify([e.id === undefined ? null : e.id, e.node_id === undefined ? null : e.node_id]);
  const seen = new Set(list.filter(Boolean).map(key));
  const out = list.slice();
  for (const entry of incoming) {
    if (!entry || typeof entry !== 'object' || seen.has(key(entry))) continue;
    seen.add(key(entry));
    out.push(entry);
  }
  return out;
}

// --- Files ---------------------------------------------------------------------

// The index of the tab to activate after closing tab `closed` of `count` tabs
// (-1 when none is left): the tab that moved into its place, else the last.
function tabAfterClose(closed, count) {
  const left = count - 1;
  if (left <= 0) return -1;
  return Math.min(closed, left - 1);
}

// The text after replacing the selection [start, end) with `insert`, and where
// the caret goes.
function replaceSelection(text, start, end, insert) {
  return { text: text.slice(0, start) + insert + text.slice(end), caret: start + insert.length };
}

// How a file's text goes into the editor and back. The editor holds its text
// with "\n" line breaks only, so a file whose breaks are all "\r\n" (or all "\r")
// is edited in that form and saved with its own breaks again. A file whose bytes
// would not come back as they were is only shown: mixed line breaks, or NUL
// characters (which the browser's text field does not keep).
// A byte order mark is no character of the text: it stays out of the editor
// (where Ctrl+Home and typing would put text before it) and is written back
// first. Returns { text, eol, bom } for an editable file, { text, problem, bom }
// for one that is shown read-only (problem: the plain reason).
function editorForm(content) {
  const whole = String(content);
  const bom = whole.startsWith('\uFEFF') ? '\uFEFF' : '';
  const text = whole.slice(bom.length);
  // Every kind of line break as "\n": the editor's text whether the file is
  // editable or only shown.
  const editorText = text.replace(/\r\n?/g, '\n');
  if (text.includes('\u0000'))
    return { text: editorText, problem: 'This file holds NUL bytes (binary data): it is shown read-only, so that saving cannot change it.', bom };
  const crlf = (text.match(/\r\n/g) || []).length;
  const cr = (text.match(/\r(?!\n)/g) || []).length;
  const lf = (text.match(/\n/g) || []).length - crlf;
  const kinds = [crlf, cr, lf].filter((n) => n > 0).length;
  if (kinds > 1)
    return { text: editorText, problem: 'This file mixes line endings (CR LF, LF, CR): it is shown read-only, so that saving cannot change them.', bom };
  const eol = crlf ? '\r\n' : cr ? '\r' : '\n';
  return { text: editorText, eol, bom };
}

// The file's bytes of the editor's text: its byte order mark (when it had one)
// first, its line breaks back in the file's form.
function fileContentOf(text, eol, bom) {
  const body = eol && eol !== '\n' ? String(text).split('\n').join(eol) : String(text);
  return (bom || '') + body;
}

function lineCount(text) {
  return String(text).split('\n').length;
}

// [start, end) ranges of `size` items (the last may be shorter) covering `count`.
function blockRanges(count, size) {
  const ranges = [];
  for (let start = 0; start < count; start += size) ranges.push([start, Math.min(count, start + size)]);
  return ranges;
}

// The tabs that stay when the workspace changes: only modified tabs that
// keep(tab) (the user's answer) keeps; clean tabs, tabs still loading and tabs of
// unreadable files go. keep() is asked once per modified tab, in tab order.
// Tabs read from `workspace` itself (the tab remembers its workspace) stay as
// they are.
function tabsKeptOnWorkspaceChange(tabs, modified, keep, workspace) {
  return tabs.filter((tab) => (workspace !== undefined && tab.workspace === workspace) || (!tab.loading && modified(tab) && keep(tab)));
}

// --- Usage -----------------------------------------------------------------------

function utcDay(seconds) {
  return new Date(seconds * 1000).toISOString().slice(0, 10);
}

// [{day: "YYYY-MM-DD", prompt, completion}] in date order.
function usageByDay(history) {
  const days = new Map();
  for (const record of history) {
    if (!record || typeof record !== 'object' || !Number.isFinite(Number(record.timestamp))) continue;
    const day = utcDay(Number(record.timestamp));
    const sum = days.get(day) || { day, prompt: 0, completion: 0 };
    sum.prompt += Number(record.prompt_tokens) || 0;
    sum.completion += Number(record.completion_tokens) || 0;
    days.set(day, sum);
  }
  return [...days.values()].sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0));
}

// Five grid lines at quarters of a plot of `height` starting at `top`; labels
// from the maximum (top) to 0 (bottom).
function chartGrid(top, height, max) {
  const lines = [];
  for (let i = 0; i <= 4; i++) lines.push({ y: top + (height * i) / 4, value: Math.round((max * (4 - i)) / 4) });
  return lines;
}

// The line chart of 700 x 200 units, margin 40, plot 620 x 120. One day is
// drawn twice so that the lines span the plot.
function lineChartGeometry(days) {
  const series = days.length === 1 ? [days[0], days[0]] : days;
  const max = Math.max(0, ...series.map((d) => Math.max(d.prompt, d.completion))) || 1;
  const n = series.length;
  const x = (i) => 40 + (i * 620) / (n - 1);
  const y = (value) => 40 + 120 - (120 * value) / max;
  const every = Math.max(1, Math.floor(n / 7));
  return {
    max,
    prompt: series.map((d, i) => ({ x: x(i), y: y(d.prompt) })),
    completion: series.map((d, i) => ({ x: x(i), y: y(d.completion) })),
    labels: series.map((d, i) => ({ x: x(i), text: d.day.slice(5, 7) + '-' + d.day.slice(8, 10) })).filter((l, i) => i % every === 0),
    grid: chartGrid(40, 120, max),
  };
}

// The stacked bars of the last 14 days: 700 x 180 units, margin 40, plot 620 x 100.
function barChartGeometry(days) {
  const shown = days.slice(-14);
  const max = Math.max(0, ...shown.map((d) => d.prompt + d.completion)) || 1;
  const slot = shown.length ? 620 / shown.length : 0;
  const width = Math.min(24, 0.6 * slot);
  const bottom = 40 + 100;
  const bars = shown.map((d, i) => {
    const promptHeight = (100 * d.prompt) / max;
    const completionHeight = (100 * d.completion) / max;
    const x = 40 + i * slot + (slot - width) / 2;
    return {
      x,
      width,
      prompt: { y: bottom - promptHeight, height: promptHeight },
      completion: { y: bottom - promptHeight - completionHeight, height: completionHeight },
      label: String(Number(d.day.slice(8, 10))),
      labelX: x + width / 2,
    };
  });
  return { max, bars, grid: chartGrid(40, 100, max) };
}

function pathOf(points) {
  return points.map((p, i) => (i ? 'L' : 'M') + round2(p.x) + ' ' + round2(p.y)).join(' ');
}

function round2(n) {
  return Math.round(n * 100) / 100;
}

// --- Logs ------------------------------------------------------------------------

const LOG_FILTERS = ['all', 'info', 'warn', 'error', 'debug', 'chat', 'api', 'relay', 'settings', 'system'];

function filterLogEntries(entries, filter) {
  if (filter === 'all') return entries;
  return entries.filter((e) => e && (e.level === filter || e.category === filter));
}

// "HH:MM:SS.mmm" in local time of a millisecond timestamp.
function logTime(ms) {
  const d = new Date(Number(ms) || 0);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

// The muted tail of a row: compact JSON of details with members, cut to 200.
function logDetails(details) {
  if (!details || typeof details !== 'object' || !Object.keys(details).length) return '';
  return ' ' + cutText(JSON.stringify(details), 200);
}

return { isLocalAsset, visibleAssets, assetNodeTabs, mergeAssets, tabAfterClose, replaceSelection, editorForm, fileContentOf, lineCount, blockRanges, tabsKeptOnWorkspaceChange, utcDay, usageByDay, chartGrid, lineChartGeometry, barChartGeometry, pathOf, round2, LOG_FILTERS, filterLogEntries, logTime, logDetails };
})();
