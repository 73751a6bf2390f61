// The usage view: token sums of the last 30 days, the two charts, the tool log
// of this page and the recent ledger records. Loaded once per page.
const Usage = (() => {
const { html } = Html;
const { countText, cutText, fmtDate, fmtNum, fmtTime, shortModel } = Format;
const { ic } = Icons;
const { S, setState, extendState } = State;
const { api } = Api;
const { render } = Shell;
const { barChartGeometry, lineChartGeometry, pathOf, usageByDay } = ViewData;

extendState({ usageData: null });

const usageView = { loading: false };

async function loadUsage() {
  if (usageView.loading) return;
  usageView.loading = true;
  const quiet = (promise) => promise.catch(() => null);
  const [history, balance, session] = await Promise.all([
    quiet(api('/api/usage/history?days=30')),
    quiet(api('/api/tokens/balance')),
    quiet(api('/api/tokens/usage')),
  ]);
  usageView.loading = false;
  setState({ usageData: {
    history: Array.isArray(history) ? history : [],
    balance: balance && typeof balance === 'object' && balance.balance !== undefined ? balance.balance : null,
    session: session && typeof session === 'object' ? session : {},
  } });
  if (S.route === '/usage') render();
}

function sumOf(records, field) {
  return records.reduce((total, r) => total + (Number(r && r[field]) || 0), 0);
}

function usageCards(data) {
  const prompt = sumOf(data.history, 'prompt_tokens');
  const completion = sumOf(data.history, 'completion_tokens');
  const s = data.session;
  const n = (field) => Number(s[field]) || 0;
  const balance = data.balance;
  const hasBalance = balance !== null && balance !== undefined && Number.isFinite(Number(balance)) && Number(balance) >= 0;
  return [
    ['Prompt Tokens (30d)', fmtNum(prompt)],
    ['Completion Tokens (30d)', fmtNum(completion)],
    ['Total Tokens (30d)', fmtNum(prompt + completion)],
    ['Platform balance', hasBalance ? fmtNum(Number(balance)) : '--'],
    ['Via platform', fmtNum(n('session_prompt_tokens_platform') + n('session_completion_tokens_platform'))],
    ['Via xAI direct', fmtNum(n('session_prompt_tokens_xai') + n('session_completion_tokens_xai'))],
  ];
}

function gridMarkup(grid, left, right) {
  return grid.map(
    (g) => html`<line x1="${left}" y1="${g.y}" x2="${right}" y2="${g.y}" class="chart-grid"/>
      <text x="${left - 6}" y="${g.y + 3}" text-anchor="end" class="chart-label">${fmtNum(g.value)}</text>`);
}

function lineChartMarkup(days) {
  if (!days.length) return html`<div class="view-empty"><p>No usage data yet</p></div>`;
  const g = lineChartGeometry(days);
  return html`<svg class="chart" id="usageLineChart" viewBox="0 0 700 200" preserveAspectRatio="xMidYMid meet">
    ${gridMarkup(g.grid, 40, 660)}
    <path class="line-prompt" d="${pathOf(g.prompt)}" fill="none" stroke="#7c3aed" stroke-width="2"/>
    <path class="line-completion" d="${pathOf(g.completion)}" fill="none" stroke="#a855f7" stroke-width="2" stroke-dasharray="4 3"/>
    ${g.labels.map((l) => html`<text x="${l.x}" y="180" text-anchor="middle" class="chart-label">${l.text}</text>`)}
  </svg>
  <div class="chart-legend"><span><i style="background:#7c3aed"></i>Prompt</span><span><i style="background:#a855f7"></i>Completion</span></div>`;
}

function barChartMarkup(days) {
  if (!days.length) return html`<div class="view-empty"><p>No usage data yet</p></div>`;
  const g = barChartGeometry(days);
  return html`<svg class="chart" id="usageBarChart" viewBox="0 0 700 180" preserveAspectRatio="xMidYMid meet">
    ${gridMarkup(g.grid, 40, 660)}
    ${g.bars.map((b) => html`<g class="bar">
      <rect x="${b.x}" y="${b.prompt.y}" width="${b.width}" height="${b.prompt.height}" fill="#7c3aed" opacity="0.8"/>
      <rect x="${b.x}" y="${b.completion.y}" width="${b.width}" height="${b.completion.height}" fill="#a855f7" opacity="0.6"/>
      <text x="${b.labelX}" y="158" text-anchor="middle" class="chart-label">${b.label}</text></g>`)}
  </svg>`;
}

function toolArgsText(value) {
  if (value === undefined || value === null) return '';
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value);
  } catch (e) {
    return String(value);
  }
}

function toolLogMarkup() {
  if (!S.toolLog.length)
    return html`<div class="view-empty"><p>No tool calls yet — send a message in agent mode to see tool usage here</p></div>`;
  const newest = S.toolLog.slice(-100).reverse();
  return html`<div class="tool-log">${newest.map((t) => {
    const status = !t.done ? html`<span class="muted">...</span>` : t.success ? html`<span class="ok">OK</span>` : html`<span class="fail">Fail</span>`;
    const when = String(t.time || '').replace('T', ' ').slice(0, 19);
    return html`<div class="tool-log-row">
      <div class="tool-log-head"><span class="tool-name">${t.name}</span>
        <span class="muted">${when}${t.duration > 0 ? ` · ${t.duration}ms` : ''}</span>${status}</div>
      <div class="tool-log-text">${cutText(toolArgsText(t.args), 120)}</div>
      ${t.result !== undefined && html`<div class="tool-log-text muted">${cutText(toolArgsText(t.result), 120)}</div>`}
    </div>`;
  })}</div>`;
}

function recentUsageMarkup(history) {
  if (!history.length) return '';
  const rows = history.slice(-50).reverse();
  const num = (v) => (Number(v) || 0).toLocaleString();
  return html`<div class="card"><h3>Recent Usage</h3><div class="table-wrap"><table class="data-table" id="recentUsage">
    <thead><tr><th>Date</th><th>Time</th><th>Model</th><th>Billing</th><th>Prompt</th><th>Completion</th></tr></thead>
    <tbody>${rows.map((r) => html`<tr><td>${fmtDate(Number(r.timestamp) || 0)}</td><td>${fmtTime(Number(r.timestamp) || 0)}</td>
      <td>${r.model ? shortModel(r.model, 3) : '--'}</td><td>${r.billing === 'xai_direct' ? 'xAI' : 'platform'}</td>
      <td>${num(r.prompt_tokens)}</td><td>${num(r.completion_tokens)}</td></tr>`)}</tbody></table></div></div>`;
}

function renderUsage() {
  if (!S.usageData) {
    loadUsage();
    return html`<div class="view"><div class="view-loading"><span class="spinner"></span>Loading usage...</div></div>`;
  }
  const data = S.usageData;
  const days = usageByDay(data.history);
  return html`<div class="view">
    <div class="view-head"><h2>${ic('activity', 20)}Usage</h2></div>
    <div class="stat-cards">${usageCards(data).map(([label, value]) => html`<div class="stat-card"><div class="stat-label">${label}</div><div class="stat-value">${value}</div></div>`)}</div>
    <div class="chart-row">
      <div class="card"><h3>Usage Over Time</h3>${lineChartMarkup(days)}</div>
      <div class="card"><h3>Daily Breakdown</h3>${barChartMarkup(days)}</div>
    </div>
    <div class="card"><h3>Tool Usage <span class="muted">${countText(S.toolLog.length, 'call')}</span></h3>${toolLogMarkup()}</div>
    ${recentUsageMarkup(data.history)}
  </div>`;
}

return { renderUsage };
})();
