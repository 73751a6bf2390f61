// The files view: a lazily loaded workspace tree, tabs of open files and an
// editor with line numbers, Tab indentation, Ctrl/Cmd+S and revert. Open tabs
// keep their unsaved text while the user is on other views.

const files = {
  tabs: [], // { path, text, saved, loading, loaded }
  active: '', // path of the active tab
  cache: new Map(), // directory path -> entries
  loadingDirs: new Set(),
  expanded: new Set(),
};

function activeFileTab() {
  return files.tabs.find((t) => t.path === files.active) || null;
}

function fileTabModified(tab) {
  return tab.loaded && tab.text !== tab.saved;
}

// --- Tree ----------------------------------------------------------------------

async function loadDirectory(dir) {
  if (files.loadingDirs.has(dir)) return;
  files.loadingDirs.add(dir);
  let entries = [];
  try {
    const reply = await api('/api/files/list?dir=' + encodeURIComponent(dir));
    if (reply && Array.isArray(reply.entries)) entries = reply.entries.filter((e) => e && typeof e.path === 'string');
  } catch (e) {
    // api() has shown why; the directory shows empty.
  }
  files.loadingDirs.delete(dir);
  files.cache.set(dir, entries);
  drawFileTree();
}

function renderTreeLevel(dir) {
  const entries = files.cache.get(dir);
  if (!entries) return html`<div class="tree-loading"><span class="spinner"></span></div>`;
  return entries.map((entry) => {
    if (entry.type === 'dir') {
      const open = files.expanded.has(entry.path);
      return html`<div class="tree-item tree-dir" data-click="file-dir" data-path="${entry.path}">${ic(open ? 'chevD' : 'chevR', 12)}${ic('folder', 14)}<span>${entry.name}</span></div>
        ${open && html`<div class="tree-children">${renderTreeLevel(entry.path)}</div>`}`;
    }
    // File rows draw their icon in CSS: a large folder stays cheap to show.
    return html`<div class="tree-item tree-file${entry.path === files.active ? ' active' : ''}" data-click="file-open" data-path="${entry.path}"><span>${entry.name}</span></div>`;
  });
}

function drawFileTree() {
  const tree = document.getElementById('fileTree');
  if (!tree) return;
  tree.innerHTML = String(renderTreeLevel(''));
  if (!files.cache.has('')) loadDirectory('');
}

// --- Tabs and editor -------------------------------------------------------------

function renderFileTabs() {
  if (!files.tabs.length) return '';
  return files.tabs.map(
    (tab) => html`<div class="file-tab${tab.path === files.active ? ' active' : ''}" data-click="file-tab" data-path="${tab.path}" title="${tab.path}">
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
      <pre class="editor-gutter" id="fileGutter">${lineNumbers(tab.text)}</pre>
      <textarea class="editor-text" id="fileText" spellcheck="false" wrap="off" data-input="file-edit" data-keydown="file-key"${tab.loaded ? '' : raw(' readonly')}>${tab.text}</textarea>
    </div>`;
}

function renderFiles() {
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
  drawFileTree();
  const area = document.getElementById('fileText');
  const gutter = document.getElementById('fileGutter');
  if (area && gutter) area.addEventListener('scroll', () => (gutter.scrollTop = area.scrollTop));
}

function refreshFileTabs() {
  const strip = document.getElementById('fileTabs');
  if (strip) strip.innerHTML = String(renderFileTabs());
  const head = document.getElementById('editorHead');
  const tab = activeFileTab();
  if (head && tab) head.innerHTML = String(renderEditorHead(tab));
}

async function openFile(path) {
  if (files.tabs.some((t) => t.path === path)) {
    files.active = path;
    render();
    return;
  }
  const tab = { path, text: '', saved: '', loading: true, loaded: false };
  files.tabs.push(tab);
  files.active = path;
  render();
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
  if (S.route === '/files' && files.tabs.includes(tab)) render();
}

function closeFile(path) {
  const index = files.tabs.findIndex((t) => t.path === path);
  if (index < 0) return;
  const wasActive = files.tabs[index].path === files.active;
  const next = tabAfterClose(index, files.tabs.length);
  files.tabs.splice(index, 1);
  if (wasActive) files.active = next < 0 ? '' : files.tabs[next].path;
  render();
}

async function saveActiveFile() {
  const tab = activeFileTab();
  if (!tab || !tab.loaded || tab.loading) return;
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

function editorChanged(area) {
  const tab = activeFileTab();
  if (!tab || !tab.loaded) return;
  tab.text = area.value;
  const gutter = document.getElementById('fileGutter');
  if (gutter) {
    gutter.textContent = lineNumbers(tab.text);
    gutter.scrollTop = area.scrollTop;
  }
  refreshFileTabs();
}

onAction('click', 'file-dir', (item) => {
  const path = item.dataset.path;
  if (files.expanded.has(path)) files.expanded.delete(path);
  else files.expanded.add(path);
  drawFileTree();
  if (files.expanded.has(path) && !files.cache.has(path)) loadDirectory(path);
});
onAction('click', 'file-open', (item) => openFile(item.dataset.path));
onAction('click', 'file-tab', (item) => {
  files.active = item.dataset.path;
  render();
});
onAction('click', 'file-close', (button, event) => {
  event.stopPropagation();
  closeFile(button.dataset.path);
});
onAction('click', 'files-refresh', () => {
  files.cache.clear();
  drawFileTree();
});
onAction('click', 'file-save', () => saveActiveFile());
onAction('click', 'file-revert', () => {
  const tab = activeFileTab();
  if (!tab) return;
  tab.text = tab.saved;
  render();
});
onAction('input', 'file-edit', (area) => editorChanged(area));
onAction('keydown', 'file-key', (area, event) => {
  if (event.key === 'Tab' && !event.ctrlKey && !event.metaKey && !event.altKey) {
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
