// The files view: a lazily loaded workspace tree, tabs of open files and an
// editor with line numbers, Tab indentation, Ctrl/Cmd+S and revert. Open tabs
// keep their unsaved text while the user is on other views.
const Files = (() => {
const { html, raw, toHtml } = Html;
const { ic } = Icons;
const { S, setState } = State;
const { focusedPlace, onAction, restoreFocus } = Dom;
const { render } = Shell;
const { api, getJson, toast } = Api;
const { blockRanges, lineCount, replaceSelection, tabAfterClose, tabsKeptOnWorkspaceChange } = ViewData;

const files = {
  tabs: [], // { path, text, saved, loading, loaded }
  active: '', // path of the active tab
  cache: new Map(), // directory path -> entries
  loadingDirs: new Set(),
  expanded: new Set(),
  tree: null, // the tree's element, kept across renders
  tabLeaves: false, // Escape was pressed in the editor: Tab moves the focus on
  treeScroll: 0,
  // Listings asked before the last refresh or workspace change are dropped.
  generation: 0,
  // The status's workspace that the tree and the tabs belong to ('' unknown).
  workspace: '',
};

function activeFileTab() {
  return files.tabs.find((t) => t.path === files.active) || null;
}

function fileTabModified(tab) {
  return tab.loaded && tab.text !== tab.saved;
}

// --- Tree ----------------------------------------------------------------------
//
// The tree's element outlives renders of the view: a render puts the same rows
// back, opening a folder adds or drops only that folder's rows, and opening a
// file moves the highlight between two rows. A large folder is drawn once.

async function loadDirectory(dir) {
  if (files.loadingDirs.has(dir)) return;
  const loading = files.loadingDirs;
  const generation = files.generation;
  loading.add(dir);
  let entries = [];
  try {
    const reply = await api('/api/files/list?dir=' + encodeURIComponent(dir));
    if (reply && Array.isArray(reply.entries)) entries = reply.entries.filter((e) => e && typeof e.path === 'string');
  } catch (e) {
    // api() has shown why; the directory shows empty.
  }
  loading.delete(dir);
  // A listing of before a refresh or of another workspace is not shown; the
  // level has been asked again.
  if (generation !== files.generation) return;
  files.cache.set(dir, entries);
  fillTreeLevel(dir);
}

function treeRowMarkup(entry) {
  if (entry.type === 'dir') {
    const open = files.expanded.has(entry.path);
    return html`<div class="tree-item tree-dir" role="button" tabindex="0" aria-expanded="${open ? 'true' : 'false'}" data-click="file-dir" data-path="${entry.path}" title="${entry.path}"><span class="tree-chev">${ic(open ? 'chevD' : 'chevR', 12)}</span>${ic('folder', 14)}<span class="tree-name">${entry.name}</span></div>
      ${open && html`<div class="tree-children" data-dir="${entry.path}">${renderTreeLevel(entry.path)}</div>`}`;
  }
  // File rows draw their icon in CSS: a large folder stays cheap to show.
  return html`<div class="tree-item tree-file${entry.path === files.active ? ' active' : ''}" role="button" tabindex="0" data-click="file-open" data-path="${entry.path}" title="${entry.path}"><span class="tree-name">${entry.name}</span></div>`;
}

// A long level goes in blocks of rows that the browser lays out and paints only
// when they come near the view, so that a folder of thousands of entries costs
// each later layout and paint about what a screenful does.
const TREE_BLOCK = 100;

// The rows of `dir`; a level not yet loaded shows a spinner and is asked for
// (also an open folder after a refresh).
function renderTreeLevel(dir) {
  const entries = files.cache.get(dir);
  if (!entries) {
    loadDirectory(dir);
    return html`<div class="tree-loading"><span class="spinner"></span></div>`;
  }
  if (entries.length <= TREE_BLOCK) return entries.map(treeRowMarkup);
  return blockRanges(entries.length, TREE_BLOCK).map(
    ([start, end]) => html`<div class="tree-block" style="--rows:${end - start}">${entries.slice(start, end).map(treeRowMarkup)}</div>`);
}

function treeRow(path, kind) {
  return files.tree ? files.tree.querySelector(`.tree-${kind}[data-path="${CSS.escape(path)}"]`) : null;
}

// The element that holds the rows of `dir`, when it is drawn.
function treeLevelBox(dir) {
  if (!files.tree) return null;
  if (dir === '') return files.tree;
  return files.tree.querySelector(`.tree-children[data-dir="${CSS.escape(dir)}"]`);
}

function fillTreeLevel(dir) {
  const box = treeLevelBox(dir);
  if (box) box.innerHTML = toHtml(renderTreeLevel(dir));
}

// Puts the tree into the view: the kept element when there is one, else a new
// one that asks for the top level.
function mountFileTree() {
  const slot = document.getElementById('fileTree');
  if (!slot) return;
  if (!files.tree) {
    files.tree = slot;
    slot.addEventListener('scroll', () => files.tree === slot && (files.treeScroll = slot.scrollTop));
    fillTreeLevel('');
  } else if (files.tree !== slot) {
    slot.replaceWith(files.tree);
    files.tree.scrollTop = files.treeScroll || 0;
  }
  if (!files.cache.has('')) loadDirectory('');
}

function toggleDirectory(path) {
  const row = treeRow(path, 'dir');
  const open = !files.expanded.has(path);
  if (open) files.expanded.add(path);
  else files.expanded.delete(path);
  if (row) {
    row.setAttribute('aria-expanded', String(open));
    row.querySelector('.tree-chev').innerHTML = toHtml(ic(open ? 'chevD' : 'chevR', 12));
    const next = row.nextElementSibling;
    if (next && next.matches('.tree-children')) next.remove();
    if (open) row.insertAdjacentHTML('afterend', toHtml(html`<div class="tree-children" data-dir="${path}">${renderTreeLevel(path)}</div>`));
  }
  if (open && !files.cache.has(path)) loadDirectory(path);
}

function markActiveTreeRow() {
  if (!files.tree) return;
  const row = files.active ? treeRow(files.active, 'file') : null;
  for (const other of files.tree.querySelectorAll('.tree-file.active')) if (other !== row) other.classList.remove('active');
  if (row && !row.classList.contains('active')) row.classList.add('active');
}

// Forgets every listing, and the listings still on their way.
function forgetListings() {
  files.generation++;
  files.cache = new Map();
  files.loadingDirs = new Set();
}

// Asks for every level again; open folders stay open and load again. The
// listings come from the server's workspace of the moment, so a workspace
// changed meanwhile is taken too: the tabs of the old folder are not left beside
// the new tree.
function refreshTree() {
  forgetListings();
  if (files.tree) fillTreeLevel('');
  else loadDirectory('');
  serverWorkspace().then((workspace) => workspaceChanged(workspace) && showFilesAgain());
}

// --- Tabs and editor -------------------------------------------------------------

function renderFileTabs() {
  if (!files.tabs.length) return '';
  return files.tabs.map(
    (tab) => html`<div class="file-tab${tab.path === files.active ? ' active' : ''}" role="button" tabindex="0" data-click="file-tab" data-path="${tab.path}" title="${tab.path}">
      <span>${tab.path.split('/').pop()}${fileTabModified(tab) ? ' *' : ''}</span>
      <button class="file-tab-close" data-click="file-close" data-path="${tab.path}" title="Close">${ic('xic', 12)}</button></div>`);
}

function lineNumbers(text) {
  const count = lineCount(text);
  const numbers = [];
  for (let i = 1; i <= count; i++) numbers.push(i);
  return numbers.join('\n');
}

function renderEditorHead(tab) {
  return html`<span class="editor-path">${tab.path}</span>
    ${fileTabModified(tab) && html`<button class="btn-small" data-click="file-revert">Revert</button>`}
    <button class="btn-small" data-click="file-save">${ic('save', 12)}Save</button>`;
}

function renderEditor() {
  const tab = activeFileTab();
  if (!tab)
    return html`<div class="view-empty">${ic('file', 48)}<p>Select a file to edit</p><p class="muted">Browse the workspace in the file tree on the left</p></div>`;
  if (tab.loading) return html`<div class="view-loading"><span class="spinner"></span>Loading...</div>`;
  return html`<div class="editor-head" id="editorHead">${renderEditorHead(tab)}</div>
    <div class="editor-body">
      <pre class="editor-gutter" id="fileGutter" data-lines="${lineCount(tab.text)}">${lineNumbers(tab.text)}</pre>
      <textarea class="editor-text" id="fileText" spellcheck="false" wrap="off" data-input="file-edit" data-keydown="file-key"${tab.loaded ? '' : raw(' readonly')}>${tab.text}</textarea>
    </div>`;
}

function renderFiles() {
  // A workspace changed elsewhere (the status poll saw it) is taken first; the
  // first one known is noted.
  if (S.status) workspaceChanged(S.status.workspace);
  return html`<div class="files-view">
    <div class="file-side">
      <div class="file-side-head">${ic('folder', 14)}<span>Explorer</span>
        <button class="icon-btn" data-click="files-refresh" title="Refresh">${ic('clock', 14)}</button></div>
      <div class="file-tree" id="fileTree"></div>
    </div>
    <div class="file-main">
      <div class="file-tabs" id="fileTabs">${renderFileTabs()}</div>
      <div class="file-editor" id="fileEditor">${renderEditor()}</div>
    </div></div>`;
}

function setupFiles() {
  mountFileTree();
  attachEditor();
}

// --- Workspace changes -------------------------------------------------------------
//
// Paths of the tree and the tabs are relative to the workspace, and the server
// reads and writes them under the workspace of the moment. When that changes,
// the tree and the clean tabs go; a modified tab stays only when the user
// chooses to save it under the new workspace, so no text of one folder is ever
// written into another unasked.

function noteWorkspace() {
  if (!files.workspace && S.status && typeof S.status.workspace === 'string') files.workspace = S.status.workspace;
}

function keepTabInWorkspace(tab, workspace) {
  return confirm('The workspace is now "' + workspace + '". "' + tab.path + '" has unsaved changes made in the previous workspace.\n\n' +
    'OK keeps them, to save the file under the new workspace; Cancel discards them.');
}

// Takes the workspace `workspace` (the status's text); returns whether it was a
// change.
function workspaceChanged(workspace) {
  if (typeof workspace !== 'string' || !workspace || workspace === files.workspace) return false;
  const known = Boolean(files.workspace);
  files.workspace = workspace;
  if (!known) return false; // the view has shown nothing of a known folder yet
  forgetListings();
  files.expanded.clear();
  files.tree = null;
  files.treeScroll = 0;
  files.tabs = tabsKeptOnWorkspaceChange(files.tabs, fileTabModified, (tab) => keepTabInWorkspace(tab, workspace));
  if (!files.tabs.some((t) => t.path === files.active)) files.active = files.tabs.length ? files.tabs[0].path : '';
  return true;
}

// The workspace as the server has it now, or '' when it does not answer. The
// reply is the latest status, as the status poll would take it.
async function serverWorkspace() {
  const status = await getJson('/api/status');
  if (!status || typeof status !== 'object') return '';
  setState({ status });
  return typeof status.workspace === 'string' ? status.workspace : '';
}

function attachEditor() {
  const area = document.getElementById('fileText');
  const gutter = document.getElementById('fileGutter');
  if (area && gutter) area.addEventListener('scroll', () => (gutter.scrollTop = area.scrollTop));
}

function refreshFileTabs() {
  const strip = document.getElementById('fileTabs');
  if (strip) strip.innerHTML = toHtml(renderFileTabs());
  const head = document.getElementById('editorHead');
  const tab = activeFileTab();
  if (head && tab) head.innerHTML = toHtml(renderEditorHead(tab));
}

// Draws the tabs and the editor again, and the tree's highlight; the tree's rows
// stay as they are.
function refreshFileMain() {
  if (S.route !== '/files') return;
  const editor = document.getElementById('fileEditor');
  if (!editor) return;
  const focused = focusedPlace();
  refreshFileTabs();
  editor.innerHTML = toHtml(renderEditor());
  attachEditor();
  markActiveTreeRow();
  restoreFocus(focused);
}

async function openFile(path) {
  noteWorkspace();
  files.active = path;
  if (files.tabs.some((t) => t.path === path)) {
    refreshFileMain();
    return;
  }
  const tab = { path, text: '', saved: '', loading: true, loaded: false };
  files.tabs.push(tab);
  refreshFileMain();
  let reply = null;
  try {
    reply = await api('/api/files/read?path=' + encodeURIComponent(path));
  } catch (e) {
    reply = null; // api() has shown the server's reason
  }
  tab.loading = false;
  // A file that could not be read never gets written from its tab.
  if (reply && typeof reply.content === 'string') {
    tab.text = tab.saved = reply.content;
    tab.loaded = true;
  } else {
    tab.text = tab.saved = 'Error loading file';
  }
  if (files.tabs.includes(tab)) refreshFileMain();
}

function anyFileModified() {
  return files.tabs.some(fileTabModified);
}

// A modified tab closes only when the user agrees to drop the changes.
function closeFile(path) {
  const index = files.tabs.findIndex((t) => t.path === path);
  if (index < 0) return;
  const tab = files.tabs[index];
  if (fileTabModified(tab) && !confirm('Close "' + tab.path + '" and discard its unsaved changes?')) return;
  const wasActive = tab.path === files.active;
  const next = tabAfterClose(index, files.tabs.length);
  files.tabs.splice(index, 1);
  if (wasActive) files.active = next < 0 ? '' : files.tabs[next].path;
  refreshFileMain();
}

async function saveActiveFile() {
  const tab = activeFileTab();
  if (!tab || !tab.loaded || tab.loading) return;
  // The workspace may have changed since the file was opened (in another window,
  // say): then the user decides first, and the view shows what is left.
  if (workspaceChanged(await serverWorkspace())) {
    showFilesAgain();
    return;
  }
  if (!files.tabs.includes(tab)) return;
  const content = tab.text;
  try {
    await api('/api/files/write', { method: 'POST', body: { path: tab.path, content } });
  } catch (e) {
    return; // api() has shown why; the text stays modified
  }
  tab.saved = content;
  toast('File saved', 'success');
  refreshFileTabs();
}

// A keystroke touches only the editor: the line numbers when their count
// changes, the tab strip and the head when the modified mark comes or goes.
function editorChanged(area) {
  const tab = activeFileTab();
  if (!tab || !tab.loaded) return;
  const wasModified = fileTabModified(tab);
  tab.text = area.value;
  const gutter = document.getElementById('fileGutter');
  const lines = String(lineCount(tab.text));
  if (gutter && gutter.dataset.lines !== lines) {
    gutter.textContent = lineNumbers(tab.text);
    gutter.dataset.lines = lines;
    gutter.scrollTop = area.scrollTop;
  }
  if (fileTabModified(tab) !== wasModified) refreshFileTabs();
}

// Draws the whole view again when it is shown.
function showFilesAgain() {
  if (S.route === '/files') render();
}

onAction('click', 'file-dir', (item) => toggleDirectory(item.dataset.path));
onAction('click', 'file-open', (item) => openFile(item.dataset.path));
onAction('click', 'file-tab', (item) => {
  files.active = item.dataset.path;
  refreshFileMain();
});
onAction('click', 'file-close', (button, event) => {
  event.stopPropagation();
  closeFile(button.dataset.path);
});
onAction('click', 'files-refresh', () => refreshTree());
onAction('click', 'file-save', () => saveActiveFile());
onAction('click', 'file-revert', () => {
  const tab = activeFileTab();
  if (!tab) return;
  tab.text = tab.saved;
  refreshFileMain();
});
onAction('input', 'file-edit', (area) => editorChanged(area));
// Tab indents in the editor; after Escape the next Tab moves the focus on, so
// the keyboard is never caught in the editor.
onAction('keydown', 'file-key', (area, event) => {
  const tabLeaves = files.tabLeaves;
  if (!['Shift', 'Control', 'Alt', 'Meta'].includes(event.key)) files.tabLeaves = event.key === 'Escape';
  if (event.key === 'Tab' && !tabLeaves && !event.ctrlKey && !event.metaKey && !event.altKey) {
    event.preventDefault();
    const tab = activeFileTab();
    if (!tab || !tab.loaded) return;
    const next = replaceSelection(area.value, area.selectionStart, area.selectionEnd, '  ');
    area.value = next.text;
    area.selectionStart = area.selectionEnd = next.caret;
    editorChanged(area);
  } else if ((event.ctrlKey || event.metaKey) && (event.key === 's' || event.key === 'S')) {
    event.preventDefault();
    saveActiveFile();
  }
});

// Leaving the page (reload, closing the tab) asks first while a file has unsaved
// changes.
window.addEventListener('beforeunload', (event) => {
  if (!anyFileModified()) return;
  event.preventDefault();
  event.returnValue = '';
});

return { renderFiles, setupFiles, workspaceChanged };
})();
