// The logs view: the server's event log with level and category filters,
// polled every 3 s while the view is shown. The poll has one timer: a render
// replaces it, and a tick after the view was left ends it.
const Logs = (() => {
const { html, raw, toHtml } = Html;
const { ic } = Icons;
const { S } = State;
const { onAction } = Dom;
const { api, getJson, serverDown } = Api;
const { render } = Shell;
const { LOG_FILTERS, filterLogEntries, logDetails, logTime } = ViewData;

const logsView = {
  data: null, // { entries, total }
  failed: false, // the last read got no list: the entries shown are older
  loading: false,
  filter: 'all',
  autoScroll: true,
  timer: null,
  shownMarkup: null, // the list's markup as last written by a poll
  restartPoll() {
    this.stopPoll();
    this.timer = setTimeout(() => this.tick(), 3000);
  },
  stopPoll() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  },
  async tick() {
    this.timer = null;
    if (S.route !== '/logs') return;
    const data = await fetchLogs();
    if (S.route !== '/logs') return;
    // The newest entries come first: following them means staying at the top.
    const box = document.getElementById('logList');
    const atTop = box ? box.scrollTop <= 30 : true;
    takeLogs(data);
    // The list and its counts are redrawn in place; a poll never rebuilds the page.
    if (!refreshLogList()) render();
    else this.restartPoll();
    const fresh = document.getElementById('logList');
    if (fresh && this.autoScroll && atTop) fresh.scrollTop = 0;
  },
};

// Levels and categories with a colour of their own (views.css); others are plain.
const LOG_LEVELS = ['debug', 'info', 'warn', 'error'];
const LOG_CATEGORIES = ['chat', 'node', 'settings', 'api', 'relay', 'system', 'error'];

// The log as the server has it, or null when it could not be read. Silent: the
// view shows the failure itself (a poll must not notify every 3 s).
async function fetchLogs() {
  const reply = await getJson('/api/logs?limit=500');
  return reply && typeof reply === 'object' && Array.isArray(reply.entries) ? reply : null;
}

// A failed read keeps the entries last read, marked as such.
function takeLogs(data) {
  logsView.failed = data === null;
  if (data) logsView.data = data;
  else if (!logsView.data) logsView.data = { entries: [], total: 0 };
}

async function loadLogs() {
  if (logsView.loading) return;
  logsView.loading = true;
  takeLogs(await fetchLogs());
  logsView.loading = false;
  if (S.route === '/logs') render();
}

// Shown again, the view reads the log at once instead of showing the old one.
function logsShown() {
  logsView.data = null;
  logsView.failed = false;
}

function logRowMarkup(entry) {
  const level = String(entry.level || '');
  const category = String(entry.category || '');
  const levelClass = LOG_LEVELS.includes(level) ? 'lv-' + level : 'lv';
  const categoryClass = LOG_CATEGORIES.includes(category) ? 'cat-' + category : 'cat';
  return html`<div class="log-row"><span class="muted">${logTime(entry.timestamp)}</span> <b class="${levelClass}">${level.toUpperCase()}</b> <span class="${categoryClass}">[${category}]</span> <span>${entry.message}</span><span class="muted">${logDetails(entry.details)}</span></div>`;
}

function logListMarkup(kept) {
  if (kept.length) return kept.map(logRowMarkup);
  return html`<div class="log-empty">No log entries${logsView.filter !== 'all' ? ` matching filter "${logsView.filter}"` : ''}</div>`;
}

function logFootText(kept) {
  const shown = `${Number(logsView.data.total) || 0} total entries · Showing ${kept.length}`;
  if (!logsView.failed) return shown + ' · Auto-refreshing every 3s';
  return shown + (serverDown() ? ' · The server is unreachable: these are the entries last read' : ' · The log could not be read: these are the entries last read');
}

function keptLogEntries() {
  return filterLogEntries(logsView.data.entries.filter((e) => e && typeof e === 'object'), logsView.filter);
}

// Puts fresh data into the shown list; false when the view is not on screen.
// Unchanged rows leave the document alone.
function refreshLogList() {
  const box = document.getElementById('logList');
  const foot = document.getElementById('logFoot');
  if (!box || !foot || !logsView.data) return false;
  const kept = keptLogEntries();
  const markup = toHtml(html`${logListMarkup(kept)}`);
  if (markup !== logsView.shownMarkup) {
    box.innerHTML = markup;
    logsView.shownMarkup = markup;
  }
  foot.textContent = logFootText(kept);
  return true;
}

function renderLogs() {
  logsView.restartPoll();
  logsView.shownMarkup = null;
  if (!logsView.data) {
    loadLogs();
    return html`<div class="view"><div class="view-loading"><span class="spinner"></span>Loading logs...</div></div>`;
  }
  const kept = keptLogEntries();
  const list = toHtml(html`${logListMarkup(kept)}`);
  logsView.shownMarkup = list;
  const filterButton = (value) =>
    html`<button class="view-tab${logsView.filter === value ? ' active' : ''}" data-click="logs-filter" data-filter="${value}">${value === 'all' ? 'All' : value}</button>`;
  return html`<div class="view">
    <div class="view-head"><h2>${ic('log', 20)}System Logs</h2>
      <div class="view-actions">
        <label class="check"><input type="checkbox" data-change="logs-autoscroll"${logsView.autoScroll ? raw(' checked') : ''}>Auto-scroll</label>
        <button class="btn-small" data-click="logs-clear">${ic('trash', 12)}Clear</button>
        <button class="btn-small" data-click="logs-refresh">${ic('refresh', 12)}Refresh</button>
      </div></div>
    <div class="view-tabs">${LOG_FILTERS.map(filterButton)}</div>
    <div class="log-list" id="logList">${raw(list)}</div>
    <div class="log-foot muted" id="logFoot" role="status">${logFootText(kept)}</div>
  </div>`;
}

onAction('click', 'logs-filter', (button) => {
  logsView.filter = button.dataset.filter;
  render();
});
onAction('change', 'logs-autoscroll', (box) => {
  logsView.autoScroll = box.checked;
});
onAction('click', 'logs-clear', async () => {
  try {
    await api('/api/logs/clear', { method: 'POST' });
  } catch (e) {
    return; // api() has shown why; the list stays
  }
  logsView.data = { entries: [], total: 0 };
  if (S.route === '/logs') render();
});
onAction('click', 'logs-refresh', () => {
  logsView.data = null;
  render();
});

return { logsShown, renderLogs };
})();
