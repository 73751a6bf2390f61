// The frame every view shares: the router, the sidebar with its status footer,
// the drawer, the lightbox, start-up and the status poll.
//
// Every file of the page is one namespace: "const Name = (() => { ... })();"
// names what it uses from earlier files at its top (a destructuring of their
// namespaces) and returns what later files use; a file never reaches a file
// below it. The page's entry, main.js, comes last: it wires the views into this
// frame (useViews) and hands each part what it needs of later parts. A view
// returns html`` markup built from S; it binds events with data-click /
// data-change / data-input / data-keydown attributes and onAction(type, name,
// handler), never inline handler text; it loads missing data itself through
// api.js (api() notifies failures, getJson() is silent) and calls render() when
// the data has arrived.
const Shell = (() => {
const { html, isVideoUrl, toHtml } = Html;
const { cutText } = Format;
const { ic } = Icons;
const { S, currentRoute, readStoredJson, removeStored, setState } = State;
const { focusedPlace, onAction, restoreFocus } = Dom;
const { getJson } = Api;

// Sidebar entries in order.
const NAV = [
  { label: 'Chat', icon: 'chat', route: '/' },
  { label: 'Assets', icon: 'image', route: '/assets' },
  { label: 'Tools', icon: 'wrench', route: '/tools' },
  { label: 'Files', icon: 'folder', route: '/files' },
  { label: 'Usage', icon: 'activity', route: '/usage' },
  { label: 'Logs', icon: 'log', route: '/logs' },
  { label: 'Servers', icon: 'server', route: '/servers' },
  { label: 'Settings', icon: 'gear', route: '/settings' },
];

// The views by route, as the page's entry gives them (useViews). Each has
// render(), which returns the view's markup, and may have:
//   setup()          run after the view is in the document;
//   shown()          run when it is shown after another view (views whose data
//                    the server changes load it again then);
//   statusPolled()   run after every status poll while it is shown;
//   statusChanged()  run while it is shown when the poll changed a flag of the
//                    status (the model, the chat route, the billing, the link);
//   linkChanged()    run while it is shown when the server was linked or unlinked.
let VIEWS = {};

function useViews(views) {
  VIEWS = views;
}

// The key of VIEWS that shows a route: any unknown route shows the chat.
function viewKey(route) {
  const key = route === '/chat' ? '/' : route;
  return VIEWS[key] ? key : '/';
}

function viewOfRoute(route) {
  return VIEWS[viewKey(route)] || {};
}

function shownView() {
  return viewOfRoute(currentRoute());
}

function chatShown() {
  return viewKey(currentRoute()) === '/';
}

function navLinkActive(entry) {
  if (entry.route === '/') return S.route === '/' || S.route === '/chat';
  return S.route === entry.route;
}

function renderNav() {
  return NAV.map(
    (entry) => html`<a class="nav-link${navLinkActive(entry) ? ' active' : ''}" href="#${entry.route}"
      data-click="nav" data-route="${entry.route}">${ic(entry.icon)}<span>${entry.label}</span></a>`);
}

function footerMarkup() {
  const model = S.model
    ? html`<span title="${S.model}">${cutText(S.model, 25)}</span>`
    : html`<span>--</span>`;
  const link = S.connected
    ? html`<span class="dot dot-on"></span>Platform`
    : html`<span class="muted">Not linked</span>`;
  let route = html`<span class="muted">—</span>`;
  if (S.chatRoute === 'platform') route = html`<span style="color:#c4b5fd">Platform</span>`;
  else if (S.chatRoute === 'xai_direct') route = html`<span style="color:#fbbf24">xAI key</span>`;
  const status = S.status
    ? html`<span class="dot dot-on"></span><span style="color:#4ade80">Connected</span>`
    : html`<span style="color:#f87171">Unknown</span>`;
  return html`<div class="foot-line">Model: ${model}</div>
    <div class="foot-line">${link}</div>
    <div class="foot-line">Chat: ${route}</div>
    <div class="foot-line">Status: ${status}</div>`;
}

function renderSidebar() {
  return html`<aside class="sidebar" id="sidebar">
      <div class="sidebar-head">
        <span class="logo">ReverurOZ</span>
        <button class="icon-btn drawer-close" data-click="close-sidebar" title="Close">${ic('xic')}</button>
      </div>
      <nav class="nav">${renderNav()}</nav>
      <div class="sidebar-foot" id="sidebarFooter">${footerMarkup()}</div>
    </aside>`;
}

function renderViewBody(view) {
  if (!view.render) return html`<div class="placeholder">${ic('gear', 40)}<p>This view is not available yet.</p></div>`;
  return view.render();
}

// The view the last render drew.
let drawnView = '';

function render() {
  setState({ route: currentRoute() });
  const root = document.getElementById('app');
  if (!root) return;
  const focused = focusedPlace();
  const view = viewOfRoute(S.route);
  const key = viewKey(S.route);
  if (key !== drawnView) {
    // Shown again, a view does not show what it read while it was away.
    if (drawnView && view.shown) view.shown();
    drawnView = key;
  }
  root.innerHTML = toHtml(html`
    <button class="menu-btn" data-click="toggle-sidebar" title="Menu" aria-controls="sidebar">${ic('menu')}</button>
    <div class="drawer-overlay" data-click="close-sidebar"></div>
    ${renderSidebar()}
    <main class="main" id="main">${renderViewBody(view)}</main>`);
  applySidebarState(); // the drawer's open state is set here, not in the markup
  if (view.render && view.setup) view.setup();
  restoreFocus(focused);
}

function navigate(hash) {
  setState({ sidebarOpen: false });
  if (hash === undefined || hash === null) {
    render();
  } else if (currentRoute() !== hash) {
    location.hash = hash; // the hashchange listener renders
  } else {
    // The view already shown stays as it is (with whatever is typed in it and not
    // saved yet); only the drawer closes.
    applySidebarState();
  }
}

// On a narrow screen the sidebar is a drawer.
const narrowScreen = window.matchMedia('(max-width: 768px)');

// Shows the drawer's state without a render: a render would rebuild the view
// beside it, and with it whatever was typed there and not yet saved. A closed
// drawer is out of view and, being inert, out of the Tab order too.
function applySidebarState() {
  const sidebar = document.getElementById('sidebar');
  const overlay = document.querySelector('.drawer-overlay');
  const menu = document.querySelector('.menu-btn');
  if (sidebar) {
    sidebar.classList.toggle('open', S.sidebarOpen);
    sidebar.inert = narrowScreen.matches && !S.sidebarOpen;
  }
  if (overlay) overlay.classList.toggle('open', S.sidebarOpen);
  if (menu) menu.setAttribute('aria-expanded', String(S.sidebarOpen));
}
narrowScreen.addEventListener('change', () => applySidebarState());

function toggleSidebar() {
  setState({ sidebarOpen: !S.sidebarOpen });
  applySidebarState();
}

// Closing gives the focus back to the menu button when it was in the drawer
// (which is inert now) or when asked to (Escape).
function closeSidebar(focusMenu) {
  const sidebar = document.getElementById('sidebar');
  const focusWasInside = Boolean(sidebar && sidebar.contains(document.activeElement));
  setState({ sidebarOpen: false });
  applySidebarState();
  const menu = document.querySelector('.menu-btn');
  if (menu && (focusMenu === true || focusWasInside)) menu.focus();
}

function openLightbox(url) {
  const box = document.createElement('div');
  box.className = 'lightbox';
  box.setAttribute('role', 'dialog');
  box.setAttribute('aria-modal', 'true');
  box.innerHTML = toHtml(html`${isVideoUrl(url)
    ? html`<video class="lightbox-media" src="${url}" controls autoplay></video>`
    : html`<img class="lightbox-media" src="${url}" alt="">`}
    <button class="icon-btn lightbox-close" title="Close" aria-label="Close">${ic('xic', 22)}</button>`);
  box.opener = document.activeElement;
  box.addEventListener('click', (event) => {
    if (event.target === box || event.target.closest('.lightbox-close')) closeLightbox(box);
  });
  box.addEventListener('keydown', (event) => keepTabInside(box, event));
  document.body.appendChild(box);
  box.querySelector('.lightbox-close').focus();
}

// While the lightbox is open Tab and Shift+Tab go round its own controls (the
// video, the close button), never to the page behind it.
function keepTabInside(box, event) {
  if (event.key !== 'Tab') return;
  const stops = [...box.querySelectorAll('button, video[controls]')];
  if (!stops.length) return;
  event.preventDefault();
  const at = stops.indexOf(document.activeElement);
  const next = event.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at + 1) % stops.length;
  stops[next].focus();
}

// Closes the lightbox and gives the focus back to what opened it.
function closeLightbox(box) {
  box.remove();
  if (box.opener && box.opener.isConnected) box.opener.focus();
}

onAction('click', 'nav', (element, event) => {
  event.preventDefault();
  navigate(element.dataset.route);
});
onAction('click', 'toggle-sidebar', () => toggleSidebar());
onAction('click', 'close-sidebar', () => closeSidebar());
onAction('click', 'lightbox', (element) => openLightbox(element.dataset.url));

// --- Status -------------------------------------------------------------

// Takes the flags of a status reply; returns whether anything shown changed.
// The link is the server's: another client may have linked or unlinked it since
// this browser last looked, whatever this browser's connection record says.
function takeStatusFlags(reply) {
  let changed = false;
  const setIf = (field, value) => {
    if (S[field] !== value) {
      setState({ [field]: value });
      changed = true;
    }
  };
  if (typeof reply.model === 'string' && reply.model) setIf('model', reply.model);
  if (typeof reply.chat_route === 'string' && reply.chat_route) setIf('chatRoute', reply.chat_route);
  if (typeof reply.chat_billing === 'string' && reply.chat_billing) setIf('chatBilling', reply.chat_billing);
  if (typeof reply.has_xai_key === 'boolean') setIf('hasXaiKey', reply.has_xai_key);
  if (typeof reply.xai_key_source === 'string') setIf('xaiKeySource', reply.xai_key_source);
  if (typeof reply.platform_linked === 'boolean') {
    setIf('platformLinked', reply.platform_linked);
    setIf('connected', reply.platform_linked);
  }
  return changed;
}

// What the page knew of a link goes with it; a new link is asked about (the
// account's email, the node id) and brings the nodes panel.
function followLink(wasConnected) {
  if (S.connected === wasConnected) return;
  setState({ nodes: [], nodesLoaded: false });
  if (S.connected) {
    loadAccount().then(() => refreshLinkViews());
  } else {
    setState({ accountEmail: '', localNodeId: '' });
    removeStored('qvx_connection');
  }
}

// What shows the link is redrawn in place: the footer and the shown view's own
// part (nothing typed elsewhere on the page is lost).
function refreshLinkViews() {
  refreshFooter();
  const view = shownView();
  if (view.linkChanged) view.linkChanged();
}

function refreshFooter() {
  const footer = document.getElementById('sidebarFooter');
  if (footer) footer.innerHTML = toHtml(footerMarkup());
}

const statusPoll = {
  timer: null,
  start() {
    if (this.timer) clearInterval(this.timer);
    this.timer = setInterval(() => this.tick(), 5000);
  },
  async tick() {
    const reply = await getJson('/api/status');
    if (!reply || typeof reply !== 'object') return; // keep the last known state
    const wasConnected = S.connected;
    setState({ status: reply });
    const changed = takeStatusFlags(reply);
    // The folder is no flag: a view may follow every poll.
    const view = shownView();
    if (view.statusPolled) view.statusPolled();
    if (!changed) return;
    refreshFooter();
    if (view.statusChanged) view.statusChanged();
    if (S.connected !== wasConnected) {
      followLink(wasConnected);
      refreshLinkViews();
    }
  },
};

async function startUp() {
  // The frame shows at once; the server's answers fill it in below.
  render();
  // 1-4. The status, the models and the account, asked at once.
  const [status, models] = await Promise.all([
    getJson('/api/status'),
    getJson('/api/models'),
    loadAccount(),
  ]);
  // The link is the status's to say. Only a server that did not answer leaves
  // it to this browser's connection record (which a link made here wrote); a
  // record of a link the server no longer has goes.
  const connection = readStoredJson('qvx_connection', null, (v) => v && typeof v === 'object');
  if (status && typeof status === 'object') {
    setState({ status: status });
    if (!S.model && status.model) setState({ model: String(status.model) });
    if (!S.session && status.session) setState({ session: String(status.session) });
    setState({ chatRoute: status.chat_route ? String(status.chat_route) : '' });
    setState({ chatBilling: status.chat_billing ? String(status.chat_billing) : 'platform' });
    setState({ hasXaiKey: status.has_xai_key === true });
    setState({ xaiKeySource: typeof status.xai_key_source === 'string' ? status.xai_key_source : '' });
    setState({ platformLinked: status.platform_linked === true });
    setState({ connected: S.platformLinked });
    if (!S.connected && connection) removeStored('qvx_connection');
  } else if (connection) {
    setState({ connected: true });
  }
  if (S.connected && !S.localNodeId && connection && connection.node_id) setState({ localNodeId: String(connection.node_id) });
  if (!S.connected) setState({ localNodeId: '', accountEmail: '' });
  setState({ models: Array.isArray(models) ? models : [] });
  if (!S.model && S.models[0] && S.models[0].id) setState({ model: String(S.models[0].id) });
  // 5. Whatever failed, the page shows what it knows and starts the poll.
  render();
  statusPoll.start();
  // Marks the end of start-up (for the browser tests and the benchmark).
  document.getElementById('app').dataset.ready = 'true';
}

// The linked account as the server has it (silent). Whether the server is linked
// is the status's to say; this adds the account's email and the node id.
async function loadAccount() {
  const me = await getJson('/api/auth/me');
  if (!me || me.has_agent_key !== true) return;
  if (me.node_id) setState({ localNodeId: String(me.node_id) });
  if (typeof me.email === 'string') setState({ accountEmail: me.email });
}

return { useViews, chatShown, render, navigate, toggleSidebar, closeSidebar, openLightbox, closeLightbox, refreshFooter, loadAccount, startUp };
})();
