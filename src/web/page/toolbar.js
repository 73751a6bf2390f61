// The chat toolbar: saved sessions, the Context switch, notes, the model
// select with its billing label and the input settings. At most one popover is
// open; its id lives in S.openPopover so a render keeps it open.
const Toolbar = (() => {
const { html, raw, toHtml } = Html;
const { countText, fmtDate } = Format;
const { ic } = Icons;
const { S, storedNotes, writeStored, setState, setIn, addTo, removeFrom } = State;
const { onAction } = Dom;
const { api, errorText, serverFetch, toast } = Api;
const { refreshFooter, render } = Shell;
const { nameMarkup, nameText } = Names;
const { modelTypeOf, refreshMediaBar } = ChatBars;
const { stopChat, stopChatOfSession } = ChatSend;
const { forgetSession, readSession, showSession } = SessionSync;

function popoverClass(id) {
  return 'popover' + (S.openPopover === id ? ' open' : '');
}

// The aria-expanded value of the button that opens popover `id`: drawn with the
// button, so that it is there before the first opening.
function popoverExpanded(id) {
  return S.openPopover === id ? 'true' : 'false';
}

function renderSessionList() {
  const list = S.sessionList;
  if (!list || list.state === 'loading') return html`<div class="pop-empty">Loading...</div>`;
  if (list.state === 'null') return html`<div class="pop-empty">Unable to load sessions</div>`;
  if (list.state === 'bad') return html`<div class="pop-empty err">Unexpected sessions response</div>`;
  if (list.state === 'failed') return html`<div class="pop-empty err">Could not load sessions</div>`;
  if (!list.items.length) return html`<div class="pop-empty">No sessions yet — send a message to create one</div>`;
  return list.items.map(
    (s) => html`<div class="session-row${s.name === S.session ? ' current' : ''}" data-click="pick-session" data-name="${s.name}" role="button" tabindex="0">
      <div class="session-main"><div class="session-name">${nameMarkup(s.name)}</div>
        <div class="session-meta">${countText(Number(s.message_count) || 0, 'message')} · ${fmtDate(Number(s.modified) || 0)}</div></div>
      <button class="icon-btn session-del" data-click="delete-session" data-name="${s.name}" title="Delete">${ic('trash', 14)}</button>
    </div>`);
}

function renderHistoryGroup() {
  return html`<div class="tb-group">
    <button class="tb-btn" data-click="popover" data-pop="histPop" aria-expanded="${popoverExpanded('histPop')}">${ic('clock', 14)}History${ic('chevD', 12)}</button>
    <div class="${popoverClass('histPop')}" id="histPop">
      <div class="pop-head"><span>Chat History</span><button class="btn-small" data-click="new-chat">${ic('plus', 12)}New Chat</button></div>
      <div class="pop-list" id="sessionList">${renderSessionList()}</div>
    </div></div>`;
}

function renderNotesGroup() {
  const enabled = S.notes.filter((n) => n.enabled).length;
  const notes = S.notes.length
    ? S.notes.map(
        (n, i) => html`<div class="note-row${n.enabled ? '' : ' off'}"><span class="note-text" dir="auto">${n.text}</span>
          <label class="switch"><input type="checkbox" aria-label="${(n.enabled ? 'Turn off note: ' : 'Turn on note: ') + n.text}" data-change="note-toggle" data-index="${i}"${n.enabled ? raw(' checked') : ''}><span></span></label>
          <button class="icon-btn" data-click="note-delete" data-index="${i}" title="Delete">${ic('trash', 12)}</button></div>`)
    : html`<div class="pop-empty">No notes yet</div>`;
  return html`<div class="tb-group" id="notesGroup">
    <button class="tb-btn" data-click="popover" data-pop="notesPop" aria-expanded="${popoverExpanded('notesPop')}">${ic('note', 14)}Notes${enabled > 0 && html`<span class="badge">${enabled}</span>`}</button>
    <div class="${popoverClass('notesPop')}" id="notesPop">
      <div class="pop-head"><span>Notes</span><button class="icon-btn" data-click="note-input" title="Add note">${ic('plus', 14)}</button></div>
      ${S.noteInputOpen && html`<div class="note-input"><input id="noteInput" placeholder="Type an instruction..." value="${S.noteDraft}" data-input="note-typed" data-keydown="note-key">
        <button class="icon-btn" data-click="note-add" title="Add">${ic('check', 14)}</button></div>`}
      <div class="pop-list">${notes}</div>
      <div class="pop-hint">Active notes are sent with every message</div>
    </div></div>`;
}

// The model in use leads the chat group when the server's list does not have it
// (a model named on the command line, or chosen by the platform): the menu shows
// what every chat goes out with.
function listedModels() {
  if (!S.model || S.models.some((m) => m && m.id === S.model)) return S.models;
  return [{ id: S.model, type: modelTypeOf(S.model) }, ...S.models];
}

function renderModelOptions() {
  const models = listedModels();
  if (!models.length) return html`<option value="">No models</option>`;
  const groups = [
    ['Chat', models.filter((m) => m.type !== 'image_gen' && m.type !== 'video_gen')],
    ['Image Generation', models.filter((m) => m.type === 'image_gen')],
    ['Video Generation', models.filter((m) => m.type === 'video_gen')],
  ];
  return groups
    .filter(([, members]) => members.length)
    .map(([label, members]) => html`<optgroup label="${label}">${members.map(
      (m) => html`<option value="${m.id}"${m.id === S.model ? raw(' selected') : ''}>${(m.name || m.id) + (m.reasoning === true && m.type !== 'image_gen' && m.type !== 'video_gen' ? ' *' : '')}</option>`)}</optgroup>`);
}

// A model the selects do not offer (one the server's list lacks) is added to
// them: they show the model in use.
function updateModelSelects() {
  for (const select of document.querySelectorAll('select[data-model-select]')) {
    if (select.value === S.model) continue;
    if (![...select.options].some((o) => o.value === S.model)) select.innerHTML = toHtml(renderModelOptions());
    select.value = S.model;
  }
}

// The model select of the chat toolbar; the settings view uses it too.
function renderModelSelect() {
  return html`<select class="model-select" aria-label="Model" data-model-select data-change="set-model">${renderModelOptions()}</select>`;
}

function renderBillingLabel() {
  if (S.chatRoute === 'platform') return html`<span class="billing" title="Messages use Quorvex platform / token balance">Platform</span>`;
  if (S.chatRoute === 'xai_direct') return html`<span class="billing" title="Messages bill your xAI account">xAI</span>`;
  return html`<span class="billing warn" title="Link a platform key or set xAI billing">?</span>`;
}

function renderInputSettingsGroup() {
  return html`<div class="tb-group">
    <button class="tb-btn" data-click="popover" data-pop="inputSettingsPop" aria-expanded="${popoverExpanded('inputSettingsPop')}" title="Input Settings">${ic('gear', 14)}</button>
    <div class="${popoverClass('inputSettingsPop')}" id="inputSettingsPop">
      <div class="pop-head"><span>Input Settings</span></div>
      <label class="check"><input type="checkbox" data-change="ctrl-enter"${S.ctrlEnterSend ? raw(' checked') : ''}>Ctrl+Enter to send</label>
      <div class="pop-hint">${S.ctrlEnterSend ? 'Enter adds new line' : 'Enter sends message'}</div>
    </div></div>`;
}

function renderToolbar() {
  return html`<div class="chat-toolbar" id="chatToolbar">
    ${renderHistoryGroup()}
    <div class="tb-group"><button class="tb-btn${S.useHistory ? ' on' : ''}" data-click="toggle-context"
      title="Context: ${S.useHistory ? 'ON' : 'OFF'}">${ic('context', 14)}Context</button></div>
    ${renderNotesGroup()}
    <div class="tb-group tb-model">${renderModelSelect()}${renderBillingLabel()}</div>
    ${renderInputSettingsGroup()}
  </div>`;
}

// After a render the notes input, when shown, has the focus.
function restoreOpenPopover() {
  if (S.openPopover === 'notesPop' && S.noteInputOpen) {
    const input = document.getElementById('noteInput');
    if (input) input.focus();
  }
}

// --- Popovers ----------------------------------------------------------

function qvxOpenToolbarPopover(event, id) {
  if (event && event.stopPropagation) event.stopPropagation();
  const opening = S.openPopover !== id;
  setState({ openPopover: opening ? id : '' });
  if (!opening || id !== 'notesPop') setState({ noteInputOpen: false });
  for (const pop of document.querySelectorAll('.chat-toolbar .popover')) pop.classList.toggle('open', pop.id === S.openPopover);
  syncPopoverButtons();
  if (opening && id === 'histPop') loadSessionList();
}

function closePopoverOnOutsideClick(event) {
  if (!S.openPopover) return;
  const target = event.target instanceof Element ? event.target : null;
  // Clicks inside a button group (the popovers belong to theirs) keep it;
  // elements a handler removed from the document count as inside.
  if (target && (!target.isConnected || target.closest('.tb-group'))) return;
  closeOpenPopover();
}

function closeOpenPopover() {
  setState({ openPopover: '' });
  setState({ noteInputOpen: false });
  for (const pop of document.querySelectorAll('.chat-toolbar .popover.open')) pop.classList.remove('open');
  syncPopoverButtons();
}

// The opener buttons tell assistive technology whether their popover is open.
function syncPopoverButtons() {
  for (const button of document.querySelectorAll('[data-pop]')) button.setAttribute('aria-expanded', String(button.dataset.pop === S.openPopover));
}

onAction('click', 'popover', (button, event) => qvxOpenToolbarPopover(event, button.dataset.pop));

// --- Sessions ----------------------------------------------------------

function refreshSessionList() {
  const box = document.getElementById('sessionList');
  if (box) box.innerHTML = toHtml(renderSessionList());
}

async function loadSessionList() {
  setState({ sessionList: { state: 'loading', items: [] } });
  refreshSessionList();
  try {
    const reply = await api('/api/sessions');
    if (reply === null) setState({ sessionList: { state: 'null', items: [] } });
    else if (!Array.isArray(reply)) setState({ sessionList: { state: 'bad', items: [] } });
    else {
      const items = reply.filter((s) => s && typeof s.name === 'string');
      items.sort((a, b) => (Number(b.modified) || 0) - (Number(a.modified) || 0));
      setState({ sessionList: { state: 'ready', items } });
    }
  } catch (e) {
    setState({ sessionList: { state: 'failed', items: [] } });
  }
  refreshSessionList();
}

function newChat() {
  if (S.streaming) stopChat();
  setState({ messages: [] });
  setState({ session: '' });
  setState({ openPopover: '' });
  render();
}

// Switches to a saved session only once it has loaded, so what is shown and
// where the next message goes always agree.
async function loadSession(name) {
  const loaded = await readSession(name);
  if (!loaded) return; // api() has shown why; the conversation shown stays
  if (S.streaming) stopChat();
  showSession(loaded);
  setState({ openPopover: '' });
  render();
}

async function deleteSession(name) {
  if (!confirm('Delete session "' + nameText(name) + '"?')) return;
  // A running chat of this session would save it again when it ends: it is
  // stopped first, as New Chat does, and the delete waits for its end.
  await stopChatOfSession(name);
  let response = null;
  try {
    response = await serverFetch('/api/sessions/' + encodeURIComponent(name), { method: 'DELETE' });
  } catch (e) {
    toast('Could not delete the session: the server is unreachable', 'error');
    return; // nothing changes
  }
  // A refused delete (the session is in use by a chat of another tab, say) left
  // the session on disk: the conversation stays, and the server says why.
  if (!response.ok) {
    const reason = errorText(await response.text().catch(() => ''));
    toast('Could not delete the session: ' + (reason || 'HTTP ' + response.status), 'error');
    loadSessionList();
    return;
  }
  forgetSession(name);
  if (S.session === name) {
    setState({ session: '' });
    setState({ messages: [] });
    render();
  }
  loadSessionList();
}

onAction('click', 'new-chat', () => newChat());
onAction('click', 'pick-session', (row) => loadSession(row.dataset.name));
onAction('click', 'delete-session', (button, event) => {
  event.stopPropagation();
  deleteSession(button.dataset.name);
});

// --- Context, notes, model, input settings ----------------------------

onAction('click', 'toggle-context', () => {
  setState({ useHistory: !S.useHistory });
  writeStored('qvx_use_history', S.useHistory ? 'true' : 'false');
  render();
});

// Draws the notes group again (its badge and its open popover) and puts the
// focus on the first element of `focusSelectors` that exists. Only the group is
// drawn: the rest of the view, the composer with it, stays as it is. Returns
// false when the view shows no notes group.
function redrawNotesGroup(...focusSelectors) {
  const group = document.getElementById('notesGroup');
  if (!group) return false;
  group.outerHTML = String(renderNotesGroup());
  syncPopoverButtons();
  for (const selector of focusSelectors) {
    const element = document.querySelector('#notesGroup ' + selector);
    if (element) {
      element.focus();
      break;
    }
  }
  return true;
}

// The notes group drawn again with its popover open.
function refreshNotesGroup(...focusSelectors) {
  setState({ openPopover: 'notesPop' });
  if (!redrawNotesGroup(...focusSelectors)) render();
}

function saveNotes(...focusSelectors) {
  writeStored('qvx_notes', JSON.stringify(S.notes));
  refreshNotesGroup(...focusSelectors);
}

// Another tab changed the notes: this tab shows and sends the same list, so that
// neither tab's notes erase the other's.
window.addEventListener('storage', (event) => {
  if (event.key !== 'qvx_notes' && event.key !== null) return;
  setState({ notes: storedNotes() });
  // Whoever was typing a note keeps the focus in the redrawn input.
  const group = document.getElementById('notesGroup');
  const typing = Boolean(group) && group.contains(document.activeElement) && S.noteInputOpen;
  if (typing) redrawNotesGroup('#noteInput');
  else redrawNotesGroup();
});

// A new note leaves the input open, emptied and focused for the next one. It is
// added to the stored list, which another tab may have changed a moment ago.
function addNote() {
  const text = S.noteDraft.trim();
  if (!text) return;
  setState({ notes: storedNotes() });
  addTo('notes', { text, enabled: true });
  setState({ noteDraft: '' });
  saveNotes('#noteInput');
}

onAction('click', 'note-input', () => {
  setState({ noteInputOpen: true });
  refreshNotesGroup('#noteInput');
});
onAction('input', 'note-typed', (input) => setState({ noteDraft: input.value }));
onAction('click', 'note-add', () => addNote());
onAction('keydown', 'note-key', (input, event) => {
  if (event.key !== 'Enter' || event.isComposing) return;
  event.preventDefault();
  addNote();
});
onAction('change', 'note-toggle', (box) => {
  const index = Number(box.dataset.index);
  const note = S.notes[index];
  if (note) note.enabled = box.checked;
  saveNotes(`[data-change="note-toggle"][data-index="${index}"]`);
});
// The focus goes to the delete button of the note that took its place, else of
// the one before, else to "+".
onAction('click', 'note-delete', (button) => {
  const index = Number(button.dataset.index);
  removeFrom('notes', index, 1);
  saveNotes(`[data-click="note-delete"][data-index="${index}"]`, `[data-click="note-delete"][data-index="${index - 1}"]`,
    '[data-click="note-input"]');
});

// Only the label changes after a model choice: the select stays in the
// document with the focus, so arrow keys go on stepping through the models.
function refreshBillingLabel() {
  for (const label of document.querySelectorAll('.tb-model .billing')) label.outerHTML = String(renderBillingLabel());
}

async function setModelFromSelect(select) {
  const model = select.value;
  if (!model) return;
  setState({ model: model });
  updateModelSelects();
  refreshMediaBar();
  refreshFooter();
  try {
    const reply = await api('/api/settings', { method: 'POST', body: { model } });
    if (reply && S.status && S.model === model) setIn('status', 'model', model); // the server has it now
    if (reply && typeof reply.chat_route === 'string' && reply.chat_route) {
      setState({ chatRoute: reply.chat_route });
      refreshFooter();
      refreshBillingLabel();
    }
  } catch (e) {
    // api() has shown the failure; the choice stays in the page.
  }
}

onAction('change', 'set-model', (select) => setModelFromSelect(select));
onAction('change', 'ctrl-enter', (box) => {
  setState({ ctrlEnterSend: box.checked });
  writeStored('qvx_ctrl_enter', S.ctrlEnterSend ? 'true' : 'false');
  render();
});

return { renderModelOptions, updateModelSelects, renderToolbar, restoreOpenPopover, qvxOpenToolbarPopover, closePopoverOnOutsideClick, closeOpenPopover, newChat, loadSession, deleteSession, setModelFromSelect };
})();
