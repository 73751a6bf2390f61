// The one state object, the browser storage it starts from, and the functions
// through which the rest of the page changes it.
const State = (() => {
// The browser's storages the helpers below read and write: 'local' is the
// page's, shared by its tabs and kept across visits; 'session' is this tab's.
// Reaching either can itself throw (storage disabled), so it is looked up inside
// the helpers' try.
function storageOf(kind) {
  return kind === 'session' ? sessionStorage : localStorage;
}

function readStored(key, kind = 'local') {
  try {
    return storageOf(kind).getItem(key);
  } catch (e) {
    return null;
  }
}

function writeStored(key, value, kind = 'local') {
  try {
    storageOf(kind).setItem(key, value);
  } catch (e) {
    // Storage may be full or disabled: the page keeps working without it.
  }
}

function removeStored(key, kind = 'local') {
  try {
    storageOf(kind).removeItem(key);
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

// The notes as stored: other tabs of the page write them too.
function storedNotes() {
  return readStoredJson('qvx_notes', [], Array.isArray).filter((n) => n && typeof n.text === 'string');
}

function currentRoute() {
  return location.hash ? location.hash.slice(1) : '/';
}

const S = {
  // Shell
  route: currentRoute(),
  model: '',
  models: [],
  session: '',
  mode: 'agent',
  status: null,
  sidebarOpen: false,
  connected: false,
  localNodeId: '',
  accountEmail: '', // the linked account's, as GET /api/auth/me tells it
  chatRoute: '',
  chatBilling: 'platform',
  hasXaiKey: false,
  xaiKeySource: '', // where the key in use comes from: "settings", "environment", "key_file", "platform" or "none"
  platformLinked: false,
  nodes: [],
  nodesLoaded: false,
  // Chat view
  messages: [],
  streaming: false,
  streamStart: 0,
  streamTimer: null,
  useHistory: readStored('qvx_use_history') !== 'false',
  notes: storedNotes(),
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
  noteDraft: '', // what is typed in the note input, kept across renders
};

// --- Writing the state ----------------------------------------------------
// Every change of S goes through these, so that what changes the state is
// found in one place; views read S directly.

// Sets top-level fields: setState({ session: name, messages: [] }).
function setState(changes) {
  Object.assign(S, changes);
}

// Adds the fields a view keeps in S, with their initial values, once at load.
function extendState(fields) {
  Object.assign(S, fields);
}

// Sets one member of an object field: setIn('mediaSettings', 'count', '2').
function setIn(field, key, value) {
  S[field][key] = value;
}

// Appends items to a list field.
function addTo(field, ...items) {
  S[field].push(...items);
}

// Removes `count` items of a list field from `index`; returns them.
function removeFrom(field, index, count) {
  return S[field].splice(index, count);
}

function nodeLabel() {
  return readStored('qvx_node_label') || 'This Device';
}

return { readStored, writeStored, removeStored, readStoredJson, storedNotes, currentRoute, S, nodeLabel, setState, extendState, setIn, addTo, removeFrom };
})();
