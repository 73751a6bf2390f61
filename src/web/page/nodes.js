// The panel of the account's nodes beside the chat, shown while linked.
const Nodes = (() => {
const { html, toHtml } = Html;
const { S, nodeLabel, setState } = State;
const { api } = Api;

function renderNodesPanel() {
  if (!S.nodesLoaded)
    return html`<aside class="nodes-panel" id="nodesPanel"><div class="nodes-head">Connected Nodes</div>
      <div class="pop-empty"><span class="spinner"></span></div></aside>`;
  const others = S.nodes.filter((n) => n && n.node_id !== S.localNodeId);
  const local = S.localNodeId
    ? html`<div class="node-row local"><span class="dot dot-on"></span><div class="node-main">
        <div class="node-label">${nodeLabel()} <span class="badge">local</span></div>
        <div class="node-meta">${S.localNodeId}</div></div></div>`
    : '';
  const rows = others.map(
    (n) => html`<div class="node-row" data-node="${n.node_id}"><span class="dot${n.status === 'online' ? ' dot-on glow' : ''}"></span>
      <div class="node-main"><div class="node-label">${n.label || n.hostname || n.node_id}</div>
      <div class="node-meta">${n.hostname || 'unknown'}${n.port !== undefined && n.port !== null && n.port !== '' ? ':' + n.port : ''}</div></div></div>`);
  const count = others.length + (S.localNodeId ? 1 : 0);
  return html`<aside class="nodes-panel" id="nodesPanel"><div class="nodes-head">Connected Nodes <span class="badge">${count}</span></div>
    ${local}${rows}${!others.length && html`<div class="pop-empty">No other nodes</div>`}</aside>`;
}

let nodesLoading = false;

async function loadNodes() {
  if (nodesLoading || S.nodesLoaded) return;
  nodesLoading = true;
  try {
    const reply = await api('/api/nodes');
    setState({ nodes: reply && Array.isArray(reply.nodes) ? reply.nodes : [] });
  } catch (e) {
    setState({ nodes: [] });
  }
  nodesLoading = false;
  setState({ nodesLoaded: true });
  showNodesPanel();
}

// Puts the panel in place without rebuilding the rest of the chat view.
function showNodesPanel() {
  const view = document.querySelector('.chat-view');
  if (!view || !S.connected) return;
  const panel = document.getElementById('nodesPanel');
  const markup = toHtml(renderNodesPanel());
  if (panel) panel.outerHTML = markup;
  else view.querySelector('.chat-col').insertAdjacentHTML('afterend', markup);
  if (!S.nodesLoaded) loadNodes();
}

function hideNodesPanel() {
  const panel = document.getElementById('nodesPanel');
  if (panel) panel.remove();
}

return { renderNodesPanel, loadNodes, showNodesPanel, hideNodesPanel };
})();
