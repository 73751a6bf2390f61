// The assets view: the media gallery of this node and of the account's other
// nodes, with type and node filters, an order, and selection for the chat.
const Assets = (() => {
const { html, isSafeUrl, raw } = Html;
const { cutText, formatFileSize, timeAgo } = Format;
const { ic } = Icons;
const { S, setState, extendState, addTo } = State;
const { onAction } = Dom;
const { failureReason, getJson } = Api;
const { openLightbox, render } = Shell;
const { nameMarkup, nameText } = Names;
const { assetNodeTabs, isLocalAsset, mergeAssets, visibleAssets } = ViewData;

extendState({
  assetsFilter: 'all',
  assetsSort: 'date',
  assetsNodeFilter: 'all',
});

// failed: the last load got no list; the view says that it shows an older one.
const assetsView = { loading: false, failed: false };

async function loadAssets() {
  if (assetsView.loading) return;
  assetsView.loading = true;
  const list = await getJson('/api/assets');
  assetsView.loading = false;
  assetsView.failed = !Array.isArray(list);
  if (!assetsView.failed) setState({ assets: list }); // a failure keeps the old list
  for (const m of S.messages) {
    for (const item of m.media || []) {
      if (item.inContext && !S.selectedAssets.some((a) => a.url === item.url))
        addTo('selectedAssets', { url: item.url, type: item.type, inContext: true, thumb_url: item.url });
    }
  }
  setState({ assetsLoaded: true });
  if (S.route === '/assets') render();
}

async function loadNodeAssets(nodeId) {
  const reply = await getJson('/api/nodes/' + encodeURIComponent(nodeId) + '/assets');
  const list = Array.isArray(reply) ? reply : reply && Array.isArray(reply.assets) ? reply.assets : [];
  setState({ assets: mergeAssets(S.assets, list) });
  if (S.route === '/assets') render();
}

function isSelectedAsset(url) {
  return S.selectedAssets.some((a) => a.url === url && a.inContext);
}

function flipAssetSelection(entry) {
  const found = S.selectedAssets.find((a) => a.url === entry.url);
  if (found) found.inContext = !found.inContext;
  else addTo('selectedAssets', { url: entry.url, type: entry.type, inContext: true, thumb_url: entry.thumb_url || entry.url });
  render();
}

function assetNodeLabel(id) {
  return cutText(id, 12);
}

function renderAssetTabs() {
  const tab = (value, label, title) =>
    html`<button class="view-tab${S.assetsNodeFilter === value ? ' active' : ''}" data-click="assets-node"
      data-node="${value}"${title ? html` title="${title}"` : ''}>${label}</button>`;
  const others = assetNodeTabs(S.assets, S.nodes, S.localNodeId);
  return html`<div class="view-tabs">${tab('all', 'All Nodes')}${tab('local', 'This Node')}${others.map((id) => tab(id, assetNodeLabel(id), id))}</div>`;
}

// Entries of other nodes have URLs of that node: nothing of theirs is loaded
// from this server, a placeholder of their type stands in.
function renderAssetThumb(entry, local) {
  if (!local || !entry.url || !isSafeUrl(entry.url))
    return html`<div class="asset-card-thumb asset-placeholder">${ic(entry.type === 'video' ? 'video' : 'image', 36)}</div>`;
  if (entry.type === 'video')
    return html`<div class="asset-card-thumb"><video src="${entry.url}" muted preload="metadata"></video></div>`;
  const thumb = entry.thumb_url && isSafeUrl(entry.thumb_url) ? entry.thumb_url : entry.url;
  return html`<div class="asset-card-thumb"><img src="${thumb}" alt="" loading="lazy"></div>`;
}

function renderAssetCard(entry, index) {
  const local = isLocalAsset(entry, S.localNodeId);
  const selected = local && isSelectedAsset(entry.url);
  const badge = entry.node_id
    ? html`<span class="asset-node">${entry.node_id === S.localNodeId ? 'Local' : String(entry.node_id).slice(0, 8)}</span>`
    : '';
  const use = local
    ? html`<button class="asset-use${selected ? ' on' : ''}" data-click="asset-use" data-index="${index}">${selected ? html`${ic('check', 12)}Selected` : 'Use in chat'}</button>`
    : '';
  return html`<div class="asset-card${selected ? ' selected' : ''}${local ? '' : ' remote'}" data-click="asset-card" data-index="${index}"${local ? raw(' role="button" tabindex="0"') : ''}>
    <div class="asset-media">${renderAssetThumb(entry, local)}${badge}<span class="asset-type">${String(entry.type || '').toUpperCase()}</span>${use}</div>
    <div class="asset-info"><div class="asset-name" title="${nameText(entry.filename)}">${nameMarkup(entry.filename)}</div>
      <div class="asset-meta">${formatFileSize(entry.size)} · ${timeAgo(Number(entry.created_at) || 0)} · ${entry.source}</div></div>
  </div>`;
}

function renderAssets() {
  if (!S.assetsLoaded) {
    loadAssets();
    return html`<div class="view"><div class="view-loading"><span class="spinner"></span>Loading assets...</div></div>`;
  }
  const filterButton = (value, label, icon) =>
    html`<button class="view-tab${S.assetsFilter === value ? ' active' : ''}" data-click="assets-filter" data-filter="${value}">${icon && ic(icon, 14)}${label}</button>`;
  const sortOption = (value, label) => html`<option value="${value}"${S.assetsSort === value ? raw(' selected') : ''}>${label}</option>`;
  const shown = visibleAssets(S.assets, S.assetsFilter, S.assetsNodeFilter, S.assetsSort, S.localNodeId);
  const grid = shown.length
    ? html`<div class="asset-grid">${shown.map((entry) => renderAssetCard(entry, S.assets.indexOf(entry)))}</div>`
    : html`<div class="view-empty">${ic('image', 40)}<p>No assets found</p><p class="muted">Generated and uploaded media will appear here</p></div>`;
  const stale = assetsView.failed &&
    html`<p class="view-problem" role="status">Could not reload the assets (${failureReason('no list in the answer')}): the list may be out of date.</p>`;
  return html`<div class="view">
    <div class="view-head"><h2>${ic('image', 20)}Assets</h2>
      <div class="view-actions">
        ${filterButton('all', 'All')}${filterButton('image', 'Images', 'image')}${filterButton('video', 'Videos', 'video')}
        <select class="view-select" aria-label="Sort assets" data-change="assets-sort">${sortOption('date', 'Newest')}${sortOption('name', 'Name')}${sortOption('size', 'Size')}</select>
        <button class="icon-btn" data-click="assets-refresh" title="Refresh">${ic('refresh', 16)}</button>
      </div></div>
    ${stale}
    ${renderAssetTabs()}
    ${grid}</div>`;
}

onAction('click', 'assets-filter', (button) => {
  setState({ assetsFilter: button.dataset.filter });
  render();
});
onAction('change', 'assets-sort', (select) => {
  setState({ assetsSort: select.value });
  render();
});
onAction('click', 'assets-refresh', () => {
  setState({ assetsLoaded: false });
  render();
});
onAction('click', 'assets-node', (button) => {
  const node = button.dataset.node;
  setState({ assetsNodeFilter: node });
  render();
  if (node !== 'all' && node !== 'local') loadNodeAssets(node);
});
onAction('click', 'asset-use', (button, event) => {
  event.stopPropagation();
  const entry = S.assets[Number(button.dataset.index)];
  if (entry && isLocalAsset(entry, S.localNodeId)) flipAssetSelection(entry);
});
onAction('click', 'asset-card', (card, event) => {
  const entry = S.assets[Number(card.dataset.index)];
  if (!entry || !isLocalAsset(entry, S.localNodeId) || !entry.url || !isSafeUrl(entry.url)) return;
  if (event.shiftKey) flipAssetSelection(entry);
  else openLightbox(entry.url);
});

// Shown again, the gallery reads the workspace's media again (the workspace may
// have changed meanwhile).
function assetsShown() {
  setState({ assetsLoaded: false });
}

return { assetsShown, renderAssets };
})();
