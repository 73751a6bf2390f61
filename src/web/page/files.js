// The files view: a lazily loaded workspace tree, tabs of open files and an
// editor with line numbers, Tab indentation, Ctrl/Cmd+S and revert. Open tabs
// keep their unsaved text while the user is on other views. A tab saves exactly
// the bytes it shows (its file's line breaks kept) and never over a version of
// the file that it has not seen.
const Files = (() => {
const { html, raw, toHtml } = Html;
const { ic } = Icons;
const { S, setState } = State;
const { focusedPlace, onAction, restoreFocus } = Dom;
const { render } = Shell;
const { nameMarkup, nameText } = Names;
const { api, errorText, getJson, serverFetch, toast } = Api;
const { blockRanges, editorForm, fileContentOf, lineCount, replaceSelection, tabAfterClose, tabsKeptOnWorkspaceChange } = ViewData;

const files = {
  // { path, workspace, text, saved, original, eol, loading, loaded, problem,
  // changedOnDisk, saving, checking }: text is the editor's ("\n" breaks), saved
  // the same form of the file as last read or saved, original its exact content
  // then, eol its line break; problem says why a tab is read-only; changedOnDisk
  // marks a modified tab whose file someone else has written since; saving and
  // checking are set while the tab is being saved or its file read again.
  tabs: [],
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
  recheckTimer: null, // looks at the open files again while the view is shown
};

function activeFileTab() {
  return files.tabs.find((t) => t.path === files.active) || null;
}

// Whether the tab's text can be edited: its file has been read and is not shown
// read-only.
function tabEditable(tab) {
  return tab.loaded && !tab.problem;
}

function fileTabModified(tab) {
  return tabEditable(tab) && tab.text !== tab.saved;
}

// --- Tree ----------------------------------------------------------------------
//
// The tree's element outlives renders of the view: a render puts the same rows
// back, opening a folder adds or drops only that folder's rows, and opening a
// file moves the highlight between two rows. A large folder is drawn once.

// The entries of `dir` as the server lists them now: { entries, error }, where
// error is what to tell the user ('' when nothing is, or the server could not be
// reached, which has been said). Silent: the caller decides what to say.
async function listDirectory(dir) {
  try {
    const response = await serverFetch('/api/files/list?dir=' + encodeURIComponent(dir));
    const text = await response.text();
    if (!response.ok) return { entries: [], error: errorText(text) || 'Request failed' };
    const reply = JSON.parse(text);
    const entries = reply && Array.isArray(reply.entries) ? reply.entries.filter((e) => e && typeof e.path === 'string') : [];
    return { entries, error: '' };
  } catch (error) {
    return { entries: [], error: error && error.unreachable ? '' : 'Request failed' };
  }
}

// The server lists a folder under its workspace of the moment, and the tree
// shows the workspace it was drawn for: the workspace is asked with the listing.
// The listing is drawn as soon as it arrives (a large folder's rows do not wait
// for a second answer); when the workspace turns out to have changed, the tree is
// drawn again for the new one, and the old folder's failure ("directory not
// found") is not shown.
async function loadDirectory(dir) {
  if (files.loadingDirs.has(dir)) return;
  const loading = files.loadingDirs;
  const generation = files.generation;
  loading.add(dir);
  const workspaceAnswer = serverWorkspace();
  const listing = await listDirectory(dir);
  loading.delete(dir);
  // A listing of before a refresh or of another workspace is not shown; the
  // level has been asked again.
  if (generation !== files.generation) return;
  // The directory shows empty after a failure.
  files.cache.set(dir, listing.entries);
  fillTreeLevel(dir);
  const workspace = await workspaceAnswer;
  if (generation !== files.generation || followWorkspace(workspace)) return;
  if (listing.error) toast(listing.error, 'error');
}

function treeRowMarkup(entry) {
  if (entry.type === 'dir') {
    const open = files.expanded.has(entry.path);
    return html`<div class="tree-item tree-dir" role="treeitem" tabindex="-1" aria-expanded="${open ? 'true' : 'false'}" data-click="file-dir" data-path="${entry.path}" title="${nameText(entry.path)}"><span class="tree-chev">${ic(open ? 'chevD' : 'chevR', 12)}</span>${ic('folder', 14)}<span class="tree-name">${nameMarkup(entry.name)}</span></div>
      ${open && html`<div class="tree-children" role="group" data-dir="${entry.path}">${renderTreeLevel(entry.path)}</div>`}`;
  }
  // File rows draw their icon in CSS: a large folder stays cheap to show.
  return html`<div class="tree-item tree-file${entry.path === files.active ? ' active' : ''}" role="treeitem" tabindex="-1" data-click="file-open" data-path="${entry.path}" title="${nameText(entry.path)}"><span class="tree-name">${nameMarkup(entry.name)}</span></div>`;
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
  keepOneTreeStop();
}

// --- Keyboard ----------------------------------------------------------------
//
// The tree is one Tab stop: the row last moved to (else the first) takes the
// focus from Tab; the arrow keys move between the rows shown, Right and Left
// open and close folders, Home and End go to the ends, Enter opens.

function treeRows() {
  return files.tree ? [...files.tree.querySelectorAll('.tree-item')] : [];
}

function keepOneTreeStop() {
  if (!files.tree) return;
  const stops = files.tree.querySelectorAll('.tree-item[tabindex="0"]');
  if (stops.length === 1) return;
  stops.forEach((row) => row.setAttribute('tabindex', '-1'));
  const first = files.tree.querySelector('.tree-item');
  if (first) first.setAttribute('tabindex', '0');
}

function moveTreeFocus(row) {
  if (!row || !files.tree) return;
  for (const other of files.tree.querySelectorAll('.tree-item[tabindex="0"]')) if (other !== row) other.setAttribute('tabindex', '-1');
  row.setAttribute('tabindex', '0');
  row.focus();
}

// The folder row above the rows of `row`'s level, or null at the top.
function parentRow(row) {
  const level = row.parentElement && row.parentElement.closest('.tree-children');
  return level ? level.previousElementSibling : null;
}

// The row that Down, Up, Home or End moves the focus to from `row` (undefined
// past either end). Only these keys need the list of all visible rows.
function treeRowForKey(key, row) {
  const rows = treeRows();
  const at = rows.indexOf(row);
  if (key === 'ArrowDown') return rows[at + 1];
  if (key === 'ArrowUp') return rows[at - 1];
  if (key === 'Home') return rows[0];
  return rows[rows.length - 1];
}

function treeKey(event) {
  const row = event.target instanceof Element ? event.target.closest('.tree-item') : null;
  if (!row || event.altKey || event.ctrlKey || event.metaKey) return;
  const isDir = row.classList.contains('tree-dir');
  const open = row.getAttribute('aria-expanded') === 'true';
  let handled = true;
  if (['ArrowDown', 'ArrowUp', 'Home', 'End'].includes(event.key)) moveTreeFocus(treeRowForKey(event.key, row));
  else if (event.key === 'ArrowRight') {
    if (isDir && !open) toggleDirectory(row.dataset.path);
    else if (isDir) moveTreeFocus(row.nextElementSibling && row.nextElementSibling.querySelector('.tree-item'));
  } else if (event.key === 'ArrowLeft') {
    if (isDir && open) toggleDirectory(row.dataset.path);
    else moveTreeFocus(parentRow(row));
  } else if (event.key === 'Enter' || event.key === ' ') row.click();
  else handled = false;
  if (handled) event.preventDefault();
}

// A row clicked or focused otherwise becomes the tree's Tab stop.
function treeFocusIn(event) {
  const row = event.target instanceof Element ? event.target.closest('.tree-item') : null;
  if (row && row.getAttribute('tabindex') !== '0') moveTreeFocus(row);
}

// Puts the tree into the view: the kept element when there is one, else a new
// one that asks for the top level.
function mountFileTree() {
  const slot = document.getElementById('fileTree');
  if (!slot) return;
  if (!files.tree) {
    files.tree = slot;
    slot.addEventListener('scroll', () => files.tree === slot && (files.treeScroll = slot.scrollTop));
    slot.addEventListener('keydown', treeKey);
    slot.addEventListener('focusin', treeFocusIn);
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
    if (open) row.insertAdjacentHTML('afterend', toHtml(html`<div class="tree-children" role="group" data-dir="${path}">${renderTreeLevel(path)}</div>`));
  }
  keepOneTreeStop();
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

// Asks for every level again; open folders stay open and load again. A
// workspace changed meanwhile is taken with the listings (see loadDirectory).
function refreshTree() {
  forgetListings();
  if (files.tree) fillTreeLevel('');
  else loadDirectory('');
}

// --- Tabs and editor -------------------------------------------------------------

function renderFileTabs() {
  if (!files.tabs.length) return '';
  return files.tabs.map(
    (tab) => html`<div class="file-tab${tab.path === files.active ? ' active' : ''}" role="button" tabindex="0" data-click="file-tab" data-path="${tab.path}" title="${nameText(tab.path)}">
      <span>${nameMarkup(tab.path.split('/').pop())}${fileTabModified(tab) ? ' *' : ''}</span>
      <button class="file-tab-close" data-click="file-close" data-path="${tab.path}" title="Close">${ic('xic', 12)}</button></div>`);
}

function lineNumbers(text) {
  const count = lineCount(text);
  const numbers = [];
  for (let i = 1; i <= count; i++) numbers.push(i);
  return numbers.join('\n');
}

function renderEditorHead(tab) {
  if (!tabEditable(tab))
    return html`<span class="editor-path">${nameMarkup(tab.path)}</span><span class="editor-note" role="status">${tab.problem || 'Read-only'}</span>`;
  return html`<span class="editor-path">${nameMarkup(tab.path)}</span>
    ${tab.changedOnDisk && html`<span class="editor-note editor-warn" role="status">Changed on disk since it was opened</span>
      <button class="btn-small" data-click="file-reload">Load the new version</button>`}
    ${fileTabModified(tab) && html`<button class="btn-small" data-click="file-revert">Revert</button>`}
    <button class="btn-small" data-click="file-save">${ic('save', 12)}Save</button>`;
}

function renderEditor() {
  const tab = activeFileTab();
  if (!tab)
    return html`<div class="view-empty">${ic('file', 48)}<p>Select a file to edit</p><p class="muted">Browse the workspace in the file tree <span class="tree-where-left">on the left</span><span class="tree-where-above">above</span></p></div>`;
  if (tab.loading) return html`<div class="view-loading"><span class="spinner"></span>Loading...</div>`;
  return html`<div class="editor-head" id="editorHead">${renderEditorHead(tab)}</div>
    <div class="editor-body">
      <pre class="editor-gutter" id="fileGutter" data-lines="${lineCount(tab.text)}">${lineNumbers(tab.text)}</pre>
      <textarea class="editor-text" id="fileText" spellcheck="false" wrap="off" aria-label="${'Content of ' + nameText(tab.path)}" data-input="file-edit" data-keydown="file-key"${tabEditable(tab) ? '' : raw(' readonly')}></textarea>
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
      <div class="file-tree" id="fileTree" role="tree" aria-label="Workspace files"></div>
    </div>
    <div class="file-main">
      <div class="file-tabs" id="fileTabs">${renderFileTabs()}</div>
      <div class="file-editor" id="fileEditor">${renderEditor()}</div>
    </div></div>`;
}

function setupFiles() {
  mountFileTree();
  attachEditor();
  startRecheck();
}

// While the view is shown, the open files are looked at now and then: an
// unchanged tab shows what another writer (the agent, another client) put in its
// file, a modified one says that its file changed. Leaving the view stops it.
const RECHECK_MS = 4000;

function startRecheck() {
  recheckOpenFiles();
  if (files.recheckTimer) return;
  files.recheckTimer = setInterval(() => {
    if (S.route !== '/files') {
      clearInterval(files.recheckTimer);
      files.recheckTimer = null;
      return;
    }
    // A workspace that the status poll found changed is taken before the open
    // files are read under it.
    if (S.status && followWorkspace(S.status.workspace)) return;
    if (!document.hidden) recheckOpenFiles();
  }, RECHECK_MS);
}

function recheckOpenFiles() {
  for (const tab of files.tabs) if (tab.loaded && !tab.loading && !tab.checking) recheckTab(tab);
}

async function recheckTab(tab) {
  if (tab.saving) return;
  const seen = tab.original;
  tab.checking = true;
  const now = await readFileNow(tab.path);
  tab.checking = false;
  // A save (or a reload) meanwhile has made the answer old.
  if (tab.saving || tab.original !== seen || !files.tabs.includes(tab)) return;
  if (now.content === null || now.content === tab.original) return;
  if (fileTabModified(tab)) {
    if (tab.changedOnDisk) return;
    tab.changedOnDisk = true;
    refreshFileTabs();
    return;
  }
  takeFileContent(tab, now.content);
  if (tab.path === files.active) refreshFileMain();
  else refreshFileTabs();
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
  const keep = confirm('The workspace is now "' + nameText(workspace) + '". "' + nameText(tab.path) + '" has unsaved changes made in "' + nameText(tab.workspace) + '".\n\n' +
    'OK keeps them, to save the file under the new workspace; Cancel discards them.');
  // Kept, the tab belongs to the new workspace, where its path names another file
  // than the one the tab opened: the flag shows the editor's warning that the file
  // changed on disk, with the button that loads what it holds now.
  if (keep) {
    tab.workspace = workspace;
    tab.changedOnDisk = true;
  }
  return keep;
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
  files.tabs = tabsKeptOnWorkspaceChange(files.tabs, fileTabModified, (tab) => keepTabInWorkspace(tab, workspace), workspace);
  if (!files.tabs.some((t) => t.path === files.active)) files.active = files.tabs.length ? files.tabs[0].path : '';
  return true;
}

// Takes the workspace that the server reported: when it is another one than the
// view shows, the view is drawn for it and says so. Returns whether it changed.
function followWorkspace(workspace) {
  if (!workspaceChanged(workspace)) return false;
  toast('The workspace is now "' + nameText(workspace) + '": the file tree shows its files', 'info');
  showFilesAgain();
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

// The text goes into the editor as its value, never as markup: the markup
// parser would drop a leading line break and change the line breaks.
function attachEditor() {
  const area = document.getElementById('fileText');
  const gutter = document.getElementById('fileGutter');
  const tab = activeFileTab();
  if (area && tab) area.value = tab.text;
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

// The file as the server has it now: { content } (null when it cannot be read,
// with the plain reason in `problem`). Silent: the caller says what it means.
async function readFileNow(path) {
  try {
    const response = await serverFetch('/api/files/read?path=' + encodeURIComponent(path));
    const text = await response.text();
    if (response.ok) {
      const reply = JSON.parse(text);
      if (reply && typeof reply.content === 'string') return { content: reply.content, problem: '' };
      return { content: null, problem: 'The server answered no content for this file.' };
    }
    return { content: null, problem: readProblem(response.status, errorText(text)) };
  } catch (e) {
    return { content: null, problem: 'The server could not be reached.' };
  }
}

// The plain reason of a failed read. A file that is not UTF-8 text (binary data,
// Latin-1) cannot come back through the editor as it was: the server refuses it.
function readProblem(status, message) {
  if (/utf-?8/i.test(message)) return 'This file is not UTF-8 text (binary data or another encoding): it cannot be shown or edited here.';
  if (status === 404) return 'This file does not exist any more.';
  if (status === 413) return 'This file is larger than 1 MB: it cannot be opened here.';
  if (status === 403) return 'This file lies outside the workspace.';
  return 'This file could not be read' + (message ? ': ' + message : '.');
}

// Puts the file's content into a tab that shows no unsaved changes.
function takeFileContent(tab, content) {
  const form = editorForm(content);
  tab.text = tab.saved = form.text;
  tab.original = content;
  tab.eol = form.eol || '\n';
  tab.bom = form.bom || '';
  tab.problem = form.problem || '';
  tab.changedOnDisk = false;
  tab.loaded = true;
}

async function openFile(path) {
  noteWorkspace();
  const shownWorkspace = files.workspace;
  if (files.tabs.some((t) => t.path === path && t.workspace === shownWorkspace)) {
    files.active = path;
    refreshFileMain();
    return;
  }
  // The row belongs to the workspace the tree shows. The server reads under its
  // workspace of the moment: when that is another one, the tree is redrawn for it
  // and nothing of the other folder is opened in this row's name.
  // A tab of the same path left from another workspace goes: this one is read now.
  files.tabs = files.tabs.filter((t) => t.path !== path);
  const tab = { path, workspace: shownWorkspace, text: '', saved: '', original: '', eol: '\n', loading: true, loaded: false, problem: '', changedOnDisk: false };
  files.tabs.push(tab);
  files.active = path;
  refreshFileMain();
  const [workspace, now] = await Promise.all([serverWorkspace(), readFileNow(path)]);
  // The loading tab goes with the old workspace's tabs.
  if (followWorkspace(workspace)) return;
  tab.loading = false;
  if (workspace) tab.workspace = workspace;
  if (!files.tabs.includes(tab)) return; // closed meanwhile
  if (now.content === null) {
    // A file that could not be read is never written from its tab.
    tab.problem = now.problem;
  } else {
    takeFileContent(tab, now.content);
  }
  refreshFileMain();
}

function anyFileModified() {
  return files.tabs.some(fileTabModified);
}

// A modified tab closes only when the user agrees to drop the changes.
function closeFile(path) {
  const index = files.tabs.findIndex((t) => t.path === path);
  if (index < 0) return;
  const tab = files.tabs[index];
  if (fileTabModified(tab) && !confirm('Close "' + nameText(tab.path) + '" and discard its unsaved changes?')) return;
  const wasActive = tab.path === files.active;
  const next = tabAfterClose(index, files.tabs.length);
  files.tabs.splice(index, 1);
  if (wasActive) files.active = next < 0 ? '' : files.tabs[next].path;
  refreshFileMain();
}

// Whether the tab may be written over its file as the server has it now: yes when
// that is still the version the tab opened (or last saved), else the user decides.
async function mayOverwrite(tab) {
  const now = await readFileNow(tab.path);
  if (now.content !== null && now.content === tab.original) return true;
  tab.changedOnDisk = true;
  refreshFileTabs();
  // The reason is a sentence of its own ("This file does not exist any more.").
  const what = now.content === null ? 'cannot be read now. ' + now.problem : 'has changed since it was opened (the agent or another client wrote it).';
  return confirm('"' + nameText(tab.path) + '" ' + what + '\n\nOK replaces it with your version; Cancel keeps your changes unsaved, ' +
    'and "Load the new version" shows what it holds now.');
}

async function saveActiveFile() {
  const tab = activeFileTab();
  if (!tab || !tabEditable(tab) || tab.loading || tab.saving) return;
  // The workspace may have changed since the file was opened (in another window,
  // say): then the user decides first, and the view shows what is left.
  if (workspaceChanged(await serverWorkspace())) {
    showFilesAgain();
    return;
  }
  if (!files.tabs.includes(tab)) return;
  tab.saving = true;
  try {
    if (!(await mayOverwrite(tab))) return;
    const text = tab.text;
    const content = fileContentOf(text, tab.eol, tab.bom);
    try {
      await api('/api/files/write', { method: 'POST', body: { path: tab.path, content } });
    } catch (e) {
      return; // api() has shown why; the text stays modified
    }
    tab.saved = text;
    tab.original = content;
    tab.changedOnDisk = false;
    toast('File saved', 'success');
    refreshFileTabs();
  } finally {
    tab.saving = false;
  }
}

// A keystroke touches only the editor: the line numbers when their count
// changes, the tab strip and the head when the modified mark comes or goes.
function editorChanged(area) {
  const tab = activeFileTab();
  if (!tab || !tabEditable(tab)) return;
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
  const tab = activeFileTab();
  if (tab && tab.loaded) recheckTab(tab);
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
onAction('click', 'file-reload', async () => {
  const tab = activeFileTab();
  if (!tab || (fileTabModified(tab) && !confirm('Load the new version of "' + nameText(tab.path) + '" and discard your unsaved changes?'))) return;
  const now = await readFileNow(tab.path);
  if (now.content === null) return toast(now.problem, 'error');
  takeFileContent(tab, now.content);
  refreshFileMain();
});
onAction('input', 'file-edit', (area) => editorChanged(area));
// Tab indents in the editor; after Escape the next Tab moves the focus on, so
// the keyboard is never caught in the editor.
onAction('keydown', 'file-key', (area, event) => {
  const tabLeaves = files.tabLeaves;
  if (!['Shift', 'Control', 'Alt', 'Meta'].includes(event.key)) files.tabLeaves = event.key === 'Escape';
  if (event.key === 'Tab' && !tabLeaves && !event.ctrlKey && !event.metaKey && !event.altKey) {
    const tab = activeFileTab();
    if (!tab || !tabEditable(tab)) return; // a read-only text lets Tab move on
    event.preventDefault();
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
