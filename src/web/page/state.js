// The one state object and the browser storage it starts from.
const State = (() => {
function readStored(key) {
  try {
    return localStorage.getItem(key);
  } catch (e) {
    return null;
  }
}

function writeStored(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (e) {
    // Storage may be full or disabled: the page keeps working without it.
  }
}

function removeStored(key) {
  try {
    localStorage.removeItem(key);
  } catch (e) {
    // As above.
  }
}

function readStoredJson(key, fallback, accept) {
  try {
    const value = JSON.parse(readStored(key));
    return accept(value) ? value : fallback;
  } catch (e) {
    return fallback;
  }
}

function currentRoute() {
  return location.hash ? location.hash.slice(1) : '/';
}

const S = {
  // Shell
  token: readStored('qvx_token') || '',
  route: currentRoute(),
  model: '',
  models: [],
  session: '',
  mode: 'agent',
  status: null,
  sidebarOpen: false,
  connected: false,
  localNodeId: '',
  chatRoute: '',
  chatBilling: 'platform',
  hasXaiKey: false,
  platformLinked: false,
  nodes: [],
  nodesLoaded: false,
  // Chat view
  messages: [],
  streaming: false,
  streamStart: 0,
  streamTimer: null,
  useHistory: readStored('qvx_use_history') !== 'false',
  notes: readStoredJson('qvx_notes', [], Array.isArray).filter((n) => n && typeof n.text === 'string'),
  toolLog: [],
  mediaSettings: readStoredJson('qvx_media_settings', {}, (v) => v && typeof v === 'object' && !Array.isArray(v)),
  ctrlEnterSend: readStored('qvx_ctrl_enter') !== 'false',
  uploadFile: null,
  uploadPreview: '',
  selectedAssets: [],
  assets: [],
  assetsLoaded: false,
  // Chat toolbar
  openPopover: '',
  sessionList: null, // { state: 'loading' | 'ready' | 'null' | 'bad' | 'failed', items }
  noteInputOpen: false,
};

function nodeLabel() {
  return readStored('qvx_node_label') || 'This Device';
}

return { readStored, writeStored, removeStored, readStoredJson, currentRoute, S, nodeLabel };
})();
