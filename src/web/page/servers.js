// The servers view: this node (with its label) and the account's remote
// servers. The remote list is asked for on every render and fills its own
// container in place, so its arrival never renders the page again.
const Servers = (() => {
const { html, raw, toHtml } = Html;
const { ic } = Icons;
const { S, nodeLabel, writeStored } = State;
const { onAction } = Dom;
const { api, toast } = Api;
const { render } = Shell;
const { externalLink } = Settings;

const serversView = { request: 0 };

function renderServerCard(server) {
  const status = server.status || 'unknown';
  const shown = (v) => (v === undefined || v === null || v === '' ? '--' : v);
  const cost = server.cost === undefined || server.cost === null || server.cost === '' ? 0 : server.cost;
  return html`<div class="card server-card">
    <div class="server-head"><span class="server-name">${server.label || server.hostname || 'Server'}</span>
      <span class="server-status"><span class="dot" style="background:${raw(status === 'active' ? '#4ade80' : '#f87171')}"></span>${status}</span></div>
    <div class="server-detail">IP: ${shown(server.main_ip)}</div>
    <div class="server-detail">Region: ${shown(server.region)}</div>
    <div class="server-detail">Plan: ${shown(server.plan)}</div>
    <div class="server-detail">Cost: $${cost}/mo</div></div>`;
}

function remoteServersMarkup(servers) {
  if (!servers.length)
    return html`<div class="view-empty">${ic('server', 36)}<p>No remote servers yet</p><p class="muted">Deploy a server from the Quorvex platform.</p></div>`;
  return html`<div class="server-grid">${servers.map(renderServerCard)}</div>`;
}

async function loadRemoteServers() {
  const request = ++serversView.request;
  let reply;
  try {
    reply = await api('/api/servers');
  } catch (e) {
    return; // the spinner stays
  }
  if (request !== serversView.request) return; // a newer render asked again
  const box = document.getElementById('remoteServers');
  if (!box) return;
  const servers = reply && Array.isArray(reply.servers) ? reply.servers.filter((x) => x && typeof x === 'object') : [];
  box.innerHTML = toHtml(remoteServersMarkup(servers));
}

function renderServers() {
  if (!S.connected)
    return html`<div class="view"><div class="view-empty">${ic('server', 56)}<h3>Connect to Platform</h3>
      <p class="muted">Link your client with an API key in Settings to manage servers.</p>
      <button class="btn-primary" data-click="nav" data-route="/settings">Go to Settings</button></div></div>`;
  const status = S.status || {};
  const shown = (v) => (v === undefined || v === null || v === '' ? '--' : v);
  loadRemoteServers(); // fills #remoteServers once it is in the document
  return html`<div class="view">
    <div class="view-head"><h2>${ic('server', 20)}My Servers</h2>
      ${externalLink('/platform/plans.php', html`${ic('plus', 14)}Deploy New Server`, 'btn-primary')}</div>
    <h3>Local Node</h3>
    <div class="card server-card local-node">
      <div class="server-head"><span class="server-name">${nodeLabel()}</span>
        <span class="server-status"><span class="dot dot-on"></span>online</span></div>
      <div class="server-detail">Node: ${shown(S.localNodeId)}</div>
      <div class="server-detail">Workspace: ${shown(status.workspace)}</div>
      <div class="server-detail">Model: ${shown(S.model)}</div>
      <div class="server-detail">Port: ${shown(status.port)}</div>
      <button class="btn-small" data-click="rename-node">${ic('edit', 12)}Rename</button></div>
    <h3>Remote Servers</h3>
    <div id="remoteServers"><div class="view-loading"><span class="spinner"></span></div></div></div>`;
}

async function renameNode() {
  const answer = prompt('Enter a name for this node:', nodeLabel());
  if (answer === null || !answer.trim()) return;
  const label = answer.trim();
  writeStored('qvx_node_label', label);
  try {
    await api('/api/nodes/rename', { method: 'POST', body: { label } });
    toast('Node renamed', 'success');
  } catch (e) {
    // api() has shown why; the label is kept in this browser.
  }
  if (S.route === '/servers') render();
}

onAction('click', 'rename-node', () => renameNode());

return { renderServers };
})();
