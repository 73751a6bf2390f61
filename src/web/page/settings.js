// The settings view: the platform account, chat billing with the stored xAI
// key, the model with its media defaults, the workspace, the session, save.
const Settings = (() => {
const { html, raw, toHtml } = Html;
const { ic } = Icons;
const { S, readStoredJson, removeStored, writeStored, setState, setIn } = State;
const { onAction } = Dom;
const { api, getJson, toast } = Api;
const { loadAccount, refreshFooter, render } = Shell;
const { modelTypeOf } = ChatBars;
const { renderModelOptions, setModelFromSelect } = Toolbar;
const { workspaceChanged } = Files;

const SETTINGS_MEDIA = {
  image_gen: {
    title: 'Image Generation Settings', icon: 'image',
    fields: [
      { key: 'ratio', label: 'Aspect Ratio', choices: [['1:1', '1:1 (Square)'], ['16:9', '16:9 (Landscape)'], ['9:16', '9:16 (Portrait)'], ['4:3'], ['3:4'], ['3:2'], ['2:3']] },
      { key: 'resolution', label: 'Resolution', choices: [['1024x1024'], ['1280x720'], ['720x1280'], ['1536x1024'], ['1024x1536']] },
      { key: 'count', label: 'Number of Images', choices: [['1'], ['2'], ['3'], ['4']] },
    ],
  },
  video_gen: {
    title: 'Video Generation Settings', icon: 'video',
    fields: [
      { key: 'duration', label: 'Duration', choices: [['5', '5 seconds'], ['10', '10 seconds'], ['15', '15 seconds']] },
      { key: 'ratio', label: 'Aspect Ratio', choices: [['16:9', '16:9 (Landscape)'], ['9:16', '9:16 (Portrait)'], ['1:1', '1:1 (Square)']] },
      { key: 'resolution', label: 'Resolution', choices: [['720p'], ['1080p']] },
    ],
  },
};

// The members of the connect reply that the page shows; nothing else of it
// (keys, tokens) is kept in the browser.
const CONNECTION_MEMBERS = ['node_id', 'email', 'node_count', 'connected'];

function connectionRecord() {
  return readStoredJson('qvx_connection', null, (v) => v && typeof v === 'object');
}

// A page of the platform's web site, when the status names a usable address.
function platformPage(page) {
  const base = S.status && typeof S.status.platform_url === 'string' ? S.status.platform_url.replace(/\/+$/, '') : '';
  return /^https?:\/\//i.test(base) ? base + page : '';
}

function externalLink(page, markup, className) {
  const url = platformPage(page);
  return url
    ? html`<a class="${className || ''}" href="${url}" target="_blank" rel="noopener noreferrer">${markup}</a>`
    : html`<span class="${className || ''}">${markup}</span>`;
}

function settingRow(label, value) {
  return html`<div class="setting-row"><span class="setting-label">${label}</span><span class="setting-value">${value}</span></div>`;
}

// The link is the server's (its status and account say whether it is linked,
// as the footer shows); the record of a connect made in this browser adds what
// only the connect's reply told.
function renderAccountSection() {
  const record = connectionRecord() || {};
  const shown = (v) => (v === undefined || v === null || v === '' ? '--' : v);
  const body = S.connected
    ? html`${settingRow('Status', html`<span class="dot dot-on"></span> Connected`)}
        ${settingRow('Node ID', shown(record.node_id || S.localNodeId))}${settingRow('Email', shown(record.email || S.accountEmail))}
        ${settingRow('Linked Nodes', shown(record.node_count))}
        <button class="btn-stop" data-click="settings-disconnect">Disconnect &amp; Clear Key</button>`
    : html`${settingRow('Status', html`<span class="dot dot-off"></span> Not connected`)}
        <label class="field-label" for="platformKey">API Key</label>
        <input class="field" id="platformKey" type="password" autocomplete="off" placeholder="qvx_...">
        <button class="btn-primary" id="connectBtn" data-click="settings-connect">Connect</button>
        <p class="muted">Get your API key from ${externalLink('/platform/clients.php', 'the Quorvex platform')}</p>`;
  return html`<section class="card" id="accountSection"><h3>${ic('key', 16)}Account</h3>${body}</section>`;
}

// The account section drawn again in place, when the server's link changed
// under the view (another client linked or unlinked it).
function refreshAccountSection() {
  const section = document.getElementById('accountSection');
  if (section) section.outerHTML = toHtml(renderAccountSection());
}

function activeRouteText() {
  if (S.chatRoute === 'platform') return 'Platform proxy';
  if (S.chatRoute === 'xai_direct') return ((S.status && S.status.xai_host) || 'api.x.ai') + ' direct';
  return '—';
}

// Where the key in use comes from, as the server tells it: the key field and
// the note say so, so that a key from the environment is not taken for one
// saved here.
const KEY_SOURCES = {
  settings: {
    placeholder: '•••••••• (saved — enter to replace)',
    note: html`Saved in <code>~/.reveruroz/settings.json</code> (file mode 0600). Leave the field blank when saving to keep the current key. Environment <code>XAI_API_KEY</code> and <code>--set-api-key</code> are used if no key is stored here.`,
  },
  environment: {
    placeholder: 'in use from XAI_API_KEY — enter a key to save one here',
    note: html`The key in use comes from the environment variable <code>XAI_API_KEY</code>; none is saved in <code>~/.reveruroz/settings.json</code>. A key entered here is saved there (file mode 0600) and is used in its place.`,
  },
  key_file: {
    placeholder: 'in use from --set-api-key — enter a key to save one here',
    note: html`The key in use was stored with <code>--set-api-key</code> (in <code>~/.reveruroz/config.json</code>); none is saved in <code>~/.reveruroz/settings.json</code>. A key entered here is saved there (file mode 0600) and is used in its place.`,
  },
  platform: {
    placeholder: 'shared by the platform — enter a key to save your own here',
    note: html`The key in use is the one the Quorvex platform shares with this node; none of your own is set. A key entered here is saved in <code>~/.reveruroz/settings.json</code> (file mode 0600).`,
  },
};

const UNKNOWN_KEY_SOURCE = { placeholder: 'xai-...', note: KEY_SOURCES.settings.note };

function keySource() {
  if (KEY_SOURCES[S.xaiKeySource]) return KEY_SOURCES[S.xaiKeySource];
  // A server that does not say: a known key is taken as saved here.
  return S.hasXaiKey && !S.xaiKeySource ? KEY_SOURCES.settings : UNKNOWN_KEY_SOURCE;
}

// What the fields of the view showed when they were drawn: a save sends only
// what the user changed from that, and a field still showing it follows the
// status poll (another client may have changed the setting meanwhile).
const shownFields = { billing: null, workspace: null, keySource: null };

function renderBillingSection() {
  const direct = S.chatBilling === 'xai_direct';
  const source = keySource();
  shownFields.billing = direct ? 'xai_direct' : 'platform';
  shownFields.keySource = source;
  return html`<section class="card"><h3>${ic('activity', 16)}Chat billing</h3>
    <p class="muted">Choose who pays for <b>chat completions</b>. Platform uses your Quorvex token balance. Direct xAI uses your own API key (you are not charged on Quorvex for those messages). Tools that call xAI (images, etc.) still need an xAI key.</p>
    <label class="field-label" for="billingSelect">Bill via</label>
    <select class="field" id="billingSelect">
      <option value="platform"${direct ? '' : raw(' selected')}>Quorvex platform (tokens)</option>
      <option value="xai_direct"${direct ? raw(' selected') : ''}>My xAI API key (direct)</option></select>
    <label class="field-label" for="xaiKey">xAI API key</label>
    <input class="field" id="xaiKey" type="password" autocomplete="off" placeholder="${source.placeholder}">
    <p class="muted" id="xaiKeyNote">${source.note}</p>
    <button class="btn-small" data-click="settings-clear-key">Clear stored xAI key</button>
    ${settingRow('Active route', html`<span id="activeRoute">${activeRouteText()}</span>`)}
    ${!direct && S.chatRoute === 'xai_direct' && html`<p class="muted" id="billingFallback">This installation is not linked to the platform, so chats go to the xAI API directly with your own key until it is linked.</p>`}</section>`;
}

function settingsMediaMarkup() {
  const block = SETTINGS_MEDIA[modelTypeOf(S.model)];
  if (!block) return '';
  return html`<h4>${ic(block.icon, 14)}${block.title}</h4>${block.fields.map(
    (f) => html`<label class="field-label">${f.label}</label>
      <select class="field" data-change="media-setting" data-key="${f.key}">${f.choices.map(
        ([value, label]) => html`<option value="${value}"${S.mediaSettings[f.key] === value ? raw(' selected') : ''}>${label || value}</option>`)}</select>`)}`;
}

function renderModelSection() {
  return html`<section class="card"><h3>${ic('brain', 16)}Model</h3>
    <label class="field-label">Active Model</label>
    <select class="model-select field" aria-label="Model" data-model-select data-change="settings-model">${renderModelOptions()}</select>
    <div id="settingsMedia">${settingsMediaMarkup()}</div></section>`;
}

function renderWorkspaceSection() {
  const status = S.status || {};
  const shown = (v) => (v === undefined || v === null || v === '' ? '--' : v);
  shownFields.workspace = status.workspace || '';
  return html`<section class="card"><h3>${ic('folder', 16)}Workspace</h3>
    <label class="field-label" for="workspaceDir">Directory</label>
    <input class="field mono" id="workspaceDir" value="${status.workspace || ''}">
    ${settingRow('Port', shown(status.port))}${settingRow('Mode', shown(status.mode))}</section>`;
}

function renderSettings() {
  return html`<div class="view settings-view">
    <div class="view-head"><h2>${ic('gear', 20)}Settings</h2></div>
    ${renderAccountSection()}${renderBillingSection()}${renderModelSection()}${renderWorkspaceSection()}
    <section class="card"><h3>${ic('chat', 16)}Session</h3>
      ${settingRow('Current Session', S.session || 'default')}${settingRow('Messages', S.messages.length)}</section>
    <button class="btn-primary" data-click="settings-save">${ic('save', 14)}Save Settings</button></div>`;
}

// GET /api/status again and take its flags.
async function reloadStatus() {
  const status = await getJson('/api/status');
  if (!status || typeof status !== 'object') return;
  setState({ status: status });
  setState({ chatRoute: typeof status.chat_route === 'string' ? status.chat_route : '' });
  if (typeof status.chat_billing === 'string' && status.chat_billing) setState({ chatBilling: status.chat_billing });
  if (typeof status.has_xai_key === 'boolean') setState({ hasXaiKey: status.has_xai_key });
  if (typeof status.xai_key_source === 'string') setState({ xaiKeySource: status.xai_key_source });
  if (typeof status.platform_linked === 'boolean') setState({ platformLinked: status.platform_linked, connected: status.platform_linked });
}

// After a status poll: the fields the user has not touched show the server's
// settings now, and the key field says where the key in use comes from now
// (what the user typed stays).
function followStatus() {
  const billing = document.getElementById('billingSelect');
  const next = S.chatBilling === 'xai_direct' ? 'xai_direct' : 'platform';
  if (billing && billing.value === shownFields.billing && next !== shownFields.billing) {
    billing.value = next;
    shownFields.billing = next;
  }
  const dirField = document.getElementById('workspaceDir');
  const workspace = (S.status && S.status.workspace) || '';
  if (dirField && dirField.value === shownFields.workspace && workspace !== shownFields.workspace) {
    dirField.value = workspace;
    shownFields.workspace = workspace;
  }
  const keyField = document.getElementById('xaiKey');
  const note = document.getElementById('xaiKeyNote');
  const source = keySource();
  if (keyField && note && source !== shownFields.keySource) {
    keyField.placeholder = source.placeholder;
    note.innerHTML = toHtml(source.note);
    shownFields.keySource = source;
  }
  const route = document.getElementById('activeRoute');
  if (route && route.textContent !== activeRouteText()) route.textContent = activeRouteText();
}

function rerenderSettings() {
  if (S.route === '/settings') render();
  else refreshFooter();
}

async function connectPlatform() {
  const field = document.getElementById('platformKey');
  const key = field ? field.value.trim() : '';
  if (!key) {
    toast('Enter your API key', 'error');
    return;
  }
  const button = document.getElementById('connectBtn');
  const setButton = (busy) => {
    const b = document.getElementById('connectBtn') || button;
    if (!b) return;
    b.disabled = busy;
    b.textContent = busy ? 'Connecting...' : 'Connect';
  };
  setButton(true);
  let reply = null;
  try {
    reply = await api('/api/auth/connect', { method: 'POST', body: { api_key: key } });
  } catch (e) {
    setButton(false);
    return; // api() has shown the server's reason
  }
  setButton(false);
  if (!reply || reply.connected !== true) {
    toast((reply && reply.error) || 'Connection failed', 'error');
    return;
  }
  const record = {};
  for (const member of CONNECTION_MEMBERS) if (reply[member] !== undefined) record[member] = reply[member];
  writeStored('qvx_connection', JSON.stringify(record));
  setState({ connected: true });
  if (reply.node_id) setState({ localNodeId: String(reply.node_id) });
  setState({ nodesLoaded: false });
  toast('Connected to platform!', 'success');
  await Promise.all([reloadStatus(), loadAccount()]); // the account's email is not in the reply
  rerenderSettings();
}

async function disconnectPlatform() {
  if (!confirm('Disconnect from the platform and clear your API key? You will need to re-enter it to connect again.')) return;
  try {
    await api('/api/auth/disconnect', { method: 'POST' });
  } catch (e) {
    // api() has shown why; the page forgets the link all the same.
  }
  setState({ connected: false });
  setState({ accountEmail: '' });
  setState({ nodes: [] });
  setState({ nodesLoaded: false });
  removeStored('qvx_connection');
  toast('Disconnected', 'info');
  setState({ chatRoute: '' });
  await reloadStatus();
  rerenderSettings();
}

function takeSettingsReply(reply) {
  if (!reply || typeof reply !== 'object') return;
  if (typeof reply.chat_route === 'string') setState({ chatRoute: reply.chat_route });
  const settings = reply.settings && typeof reply.settings === 'object' ? reply.settings : {};
  if (typeof settings.chat_billing === 'string' && settings.chat_billing) setState({ chatBilling: settings.chat_billing });
  if (typeof settings.has_xai_key === 'boolean') setState({ hasXaiKey: settings.has_xai_key });
  if (typeof settings.xai_key_source === 'string') setState({ xaiKeySource: settings.xai_key_source });
}

async function clearXaiKey() {
  if (!confirm('Remove the xAI API key from ~/.reveruroz/settings.json? (Environment variable may still apply.)')) return;
  let reply;
  try {
    reply = await api('/api/settings', { method: 'POST', body: { xai_api_key: '' } });
  } catch (e) {
    return;
  }
  toast('Stored xAI key cleared', 'info');
  takeSettingsReply(reply);
  await reloadStatus();
  rerenderSettings();
}

// Control characters would end up in a request header.
function hasControlCharacters(text) {
  return /[\u0000-\u001f\u007f]/.test(text);
}

// The body of a save: only what the user changed in the view, against what its
// fields showed (not against the server's settings now, which another client
// may have changed since). The server keeps whatever is saved in its settings
// file for the rest (and puts it over the command line at its next start), so a
// value sent unchanged would be saved as if chosen, and would undo the other
// client's change.
function changedSettings(billing, key, workspace) {
  const body = {};
  const serverModel = S.status && typeof S.status.model === 'string' ? S.status.model : '';
  if (S.model && S.model !== serverModel) body.model = S.model;
  if (billing && billing !== shownFields.billing) body.chat_billing = billing;
  if (key) body.xai_api_key = key;
  if (workspace) body.workspace = workspace;
  return body;
}

async function saveSettings() {
  const keyField = document.getElementById('xaiKey');
  const billing = document.getElementById('billingSelect');
  const dirField = document.getElementById('workspaceDir');
  const key = keyField ? keyField.value.trim() : '';
  if (hasControlCharacters(key)) {
    toast('The xAI API key must not contain control characters', 'error');
    return;
  }
  const dir = dirField ? dirField.value.trim() : '';
  const newDir = dir && dir !== shownFields.workspace ? dir : '';
  const body = changedSettings(billing ? billing.value : '', key, newDir);
  let workspaceReply = null;
  let settingsReply = null;
  let failed = false;
  try {
    // The workspace first: the save that names it stores the folder the server
    // took (its canonical path).
    if (newDir) workspaceReply = await api('/api/settings/workspace', { method: 'POST', body: { workspace: newDir } });
    settingsReply = await api('/api/settings', { method: 'POST', body });
  } catch (e) {
    failed = true; // api() has shown why
  }
  // A folder the server took is taken here too, even when the settings failed:
  // the files view lets go of the old one.
  if (workspaceReply && typeof workspaceReply.workspace === 'string') {
    if (S.status) setIn('status', 'workspace', workspaceReply.workspace);
    workspaceChanged(workspaceReply.workspace);
  }
  // api() has shown a failure; a reply of JSON null is not taken as saved either.
  if (failed || (newDir && !workspaceReply) || !settingsReply) return;
  toast('Settings saved', 'success');
  takeSettingsReply(settingsReply);
  if (keyField) keyField.value = '';
  await reloadStatus();
  rerenderSettings();
}

onAction('click', 'settings-connect', () => connectPlatform());
onAction('click', 'settings-disconnect', () => disconnectPlatform());
onAction('click', 'settings-clear-key', () => clearXaiKey());
onAction('click', 'settings-save', () => saveSettings());
onAction('change', 'settings-model', (select) => {
  setModelFromSelect(select); // takes the model at once, then tells the server
  const block = document.getElementById('settingsMedia');
  if (block) block.innerHTML = toHtml(settingsMediaMarkup());
});

return { externalLink, followStatus, refreshAccountSection, renderSettings };
})();
