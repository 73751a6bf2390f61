// The chat view: messages, the composer, sending, the event stream and the
// frame-coalesced redraw of the streaming message.

const chat = {
  abort: null, // AbortController of the running chat request
  autoScroll: true,
  redrawPending: false,
  uploading: false, // an attachment of the message being sent is on its way
  openBlocks: new Set(), // "<message>:<part>" of blocks the user opened
};

// --- Rendering ----------------------------------------------------------

function renderThinkingBlock(text, done, key, streamingMsg) {
  const open = chat.openBlocks.has(key) || (streamingMsg && !done);
  const suffix = !done ? ' ...' : text ? ` (${text.length} chars)` : '';
  return html`<div class="block thinking${open ? ' open' : ''}">
    <div class="block-head" data-click="toggle-block" data-key="${key}">${ic('brain', 14)}<span>Thinking${suffix}</span></div>
    <div class="block-body thinking-text">${text}</div></div>`;
}

function toolBodyText(value) {
  if (typeof value === 'string') return value;
  try {
    return JSON.stringify(value, null, 2);
  } catch (e) {
    return String(value);
  }
}

function renderToolBlock(tool, key) {
  const open = chat.openBlocks.has(key) || !tool.done;
  let status = html`<span class="tool-status running">Running...</span>`;
  if (tool.done) status = tool.success ? html`<span class="tool-status ok">Success</span>` : html`<span class="tool-status fail">Failed</span>`;
  const hasResult = tool.result !== undefined && tool.result !== null;
  return html`<div class="block tool${open ? ' open' : ''}">
    <div class="block-head" data-click="toggle-block" data-key="${key}">${ic('wrench', 14)}<span class="tool-name">${tool.name}</span>${status}</div>
    <div class="block-body">
      <div class="tool-label">Input</div><pre class="tool-pre">${cutText(toolBodyText(tool.args), 2000)}</pre>
      ${hasResult && html`<div class="tool-label">Output</div><pre class="tool-pre">${cutText(toolBodyText(tool.result), 2000)}</pre>`}
    </div></div>`;
}

// Markdown of a message, with the context toggle of each media item in the
// corner of its embed (counted over the whole message).
function messageMarkdown(msg, idx, counter) {
  return (text) =>
    md(text, {
      mediaExtra: () => {
        const position = counter.next++;
        const item = msg.media && msg.media[position];
        if (!item || msg.role === 'user') return '';
        return html`<button class="media-toggle${item.inContext ? ' on' : ''}" data-click="media-context"
          data-msg="${idx}" data-media="${position}">${item.inContext ? 'In context' : 'Use in context'}</button>`;
      },
    });
}

function renderMediaProgress(msg, streamingMsg) {
  if (!msg.mediaStatus) return '';
  const type = msg.mediaStatus.type;
  if (msg.mediaStatus.status === 'generating')
    return html`<div class="media-progress"><span class="spinner"></span>Generating ${type}...</div>`;
  return html`<div class="media-progress"><span class="spinner"></span>${streamingMsg ? `Starting ${type} generation...` : 'Starting...'}</div>`;
}

function renderAssistantBody(msg, idx, streamingMsg) {
  const counter = { next: 0 };
  const mdOf = messageMarkdown(msg, idx, counter);
  const pieces = [];
  const parts = msg.parts || [];
  if (parts.length) {
    parts.forEach((part, p) => {
      const key = idx + ':' + p;
      if (part.type === 'thinking') pieces.push(renderThinkingBlock(part.text, part.done, key, streamingMsg));
      else if (part.type === 'tool') pieces.push(renderToolBlock(msg.tools[part.toolIdx], key));
      else pieces.push(html`<div class="md">${mdOf(part.text)}</div>`);
    });
  } else {
    if (msg.thinking) pieces.push(renderThinkingBlock(msg.thinking, true, idx + ':t', false));
    (msg.tools || []).forEach((tool, t) => pieces.push(renderToolBlock(tool, idx + ':tool' + t)));
    if (msg.content) pieces.push(html`<div class="md">${mdOf(msg.content)}</div>`);
  }
  const empty = !msg.content && !msg.thinking && !(msg.tools && msg.tools.length) && !msg.mediaStatus;
  const showCursor = streamingMsg && !msg.mediaStatus && msg.content;
  return html`${pieces}${showCursor && html`<span class="cursor"></span>`}
    ${renderMediaProgress(msg, streamingMsg)}
    ${msg.usage && html`<div class="usage-line">${usageLine(msg.usage)}</div>`}
    ${streamingMsg && empty && html`<div class="bubble-wait"><span class="spinner"></span></div>`}`;
}

function renderMessage(msg, idx) {
  const streamingMsg = S.streaming && idx === S.messages.length - 1;
  const user = msg.role === 'user';
  const body = user ? html`<div class="md">${md(msg.content)}</div>` : renderAssistantBody(msg, idx, streamingMsg);
  return html`<div class="msg ${user ? 'msg-user' : 'msg-assistant'}${msg.excluded ? ' excluded' : ''}" id="msg-${idx}" data-idx="${idx}">
    <div class="msg-label">${user ? 'You' : 'Assistant'}${msg.excluded && html` <span class="excluded-label">excluded from context</span>`}</div>
    <div class="bubble">${body}</div></div>`;
}

function renderMessages() {
  if (!S.messages.length)
    return html`<div class="empty-chat">${ic('chat', 48)}<h2>Start a conversation</h2>
      <p>Type a message below to begin chatting with the AI agent.</p></div>`;
  return S.messages.map(renderMessage);
}

function streamIndicatorMarkup() {
  const seconds = Math.floor((Date.now() - S.streamStart) / 1000);
  const model = S.model ? ' with ' + shortModel(S.model, 2) : '';
  return html`<span class="pulse"></span>Generating${model} · ${seconds}s`;
}

function renderComposer() {
  const hint = S.ctrlEnterSend ? '(Ctrl+Enter to send)' : '(Enter to send)';
  const sendButton = S.streaming
    ? html`<button class="btn-stop" data-click="stop" title="Stop">${ic('stop', 16)}Stop</button>`
    : html`<button class="btn-primary btn-send" data-click="send" title="Send">${ic('send', 16)}Send</button>`;
  return html`<div class="composer">
    <button class="icon-btn" data-click="pick-file" title="Attach image or video">${ic('upload')}</button>
    <input type="file" id="fileInput" accept="image/*,video/*" hidden data-change="file-chosen">
    <textarea id="composer" rows="1" placeholder="Type a message... ${hint}" data-input="composer-input" data-keydown="composer-key"></textarea>
    ${sendButton}</div>`;
}

function renderChat() {
  const nodes = S.connected ? renderNodesPanel() : '';
  return html`<div class="chat-view">
    <div class="chat-col">
      <div class="messages" id="chatMessages">${renderMessages()}</div>
      ${renderToolbar()}
      <div class="media-bar" id="mediaBar">${mediaBarMarkup()}</div>
      <div class="stream-indicator" id="streamIndicator"${S.streaming ? '' : raw(' hidden')}>${S.streaming && streamIndicatorMarkup()}</div>
      <div class="asset-bar" id="assetBar">${assetBarMarkup()}</div>
      <div class="upload-preview" id="uploadPreview">${uploadPreviewMarkup()}</div>
      ${renderComposer()}
    </div>
    ${nodes}
    <div class="msg-actions" id="msgActions" hidden>
      <button class="icon-btn" data-click="msg-copy" title="Copy">${ic('copy', 14)}</button>
      <button class="icon-btn" data-click="msg-exclude" title="Remove from context">${ic('context', 14)}</button>
      <button class="icon-btn" data-click="msg-delete" title="Delete">${ic('trash', 14)}</button>
    </div></div>`;
}

function growComposer(area) {
  area.style.height = 'auto';
  area.style.height = Math.min(area.scrollHeight, 200) + 'px';
}

function scrollToEnd() {
  const list = document.getElementById('chatMessages');
  if (list) list.scrollTop = list.scrollHeight;
}

function setupChat() {
  chat.openBlocks.clear();
  const area = document.getElementById('composer');
  if (area) {
    const draft = readStored('qvx_draft');
    if (draft) {
      area.value = draft;
      growComposer(area);
    }
    area.focus();
  }
  const list = document.getElementById('chatMessages');
  if (list) {
    list.addEventListener('scroll', () => {
      chat.autoScroll = list.scrollHeight - list.scrollTop - list.clientHeight < 60;
    });
    scrollToEnd();
  }
  attachMessageActions();
  restoreOpenPopover();
  if (S.connected && !S.nodesLoaded) loadNodes();
}

// --- Streaming redraw ----------------------------------------------------

function scheduleRedraw() {
  if (chat.redrawPending) return;
  chat.redrawPending = true;
  requestAnimationFrame(() => {
    chat.redrawPending = false;
    redrawStreaming();
  });
}

function redrawStreaming() {
  const idx = S.messages.length - 1;
  const bubble = document.querySelector(`#msg-${idx} .bubble`);
  if (bubble && S.messages[idx]) bubble.innerHTML = String(renderAssistantBody(S.messages[idx], idx, S.streaming));
  refreshAssetBar();
  if (chat.autoScroll) scrollToEnd();
  refreshStreamIndicator();
}

function refreshStreamIndicator() {
  const indicator = document.getElementById('streamIndicator');
  if (!indicator) return;
  indicator.hidden = !S.streaming;
  indicator.innerHTML = S.streaming ? String(streamIndicatorMarkup()) : '';
}

function startStreamTimer() {
  stopStreamTimer();
  S.streamTimer = setInterval(() => {
    if (!S.streaming) stopStreamTimer();
    else refreshStreamIndicator();
  }, 1000);
}

function stopStreamTimer() {
  if (S.streamTimer) clearInterval(S.streamTimer);
  S.streamTimer = null;
}

// --- Sending -------------------------------------------------------------

async function sendMsg() {
  const area = document.getElementById('composer');
  const text = area ? area.value.trim() : '';
  if (!text || S.streaming || chat.uploading) return;
  area.value = '';
  area.style.height = '';
  removeStored('qvx_draft');
  S.messages.push({ role: 'user', content: text });
  chat.autoScroll = true;
  if (!S.uploadFile) return doSendChat(text, []);
  const file = S.uploadFile;
  let extra = [];
  chat.uploading = true; // a second send waits for this one
  try {
    const form = new FormData();
    form.append('file', file);
    const response = await fetch('/api/upload', { method: 'POST', body: form });
    const reply = await response.json().catch(() => null);
    if (!response.ok || !reply || !reply.url) throw new Error((reply && reply.error) || 'HTTP ' + response.status);
    extra = [{ url: reply.url, type: reply.type }];
  } catch (error) {
    toast('Upload failed: ' + error.message, 'error');
  }
  chat.uploading = false;
  S.uploadFile = null;
  S.uploadPreview = '';
  return doSendChat(text, extra);
}

function chatRequestBody(text, contextMedia) {
  const body = {
    message: text,
    model: S.model,
    session: S.session,
    mode: S.mode,
    use_history: S.useHistory,
    notes: S.notes.filter((n) => n.enabled).map((n) => n.text),
    media_settings: S.mediaSettings,
  };
  if (contextMedia.length) body.context_media = contextMedia;
  return body;
}

async function doSendChat(text, extraMedia) {
  const msg = newAssistantMessage();
  S.messages.push(msg);
  S.streaming = true;
  S.streamStart = Date.now();
  chat.autoScroll = true;
  startStreamTimer();
  render();
  const contextMedia = collectContextMedia(extraMedia, S.selectedAssets, S.messages.slice(0, -1));
  const controller = new AbortController();
  chat.abort = controller;
  try {
    const response = await fetch('/api/chat', {
      method: 'POST',
      headers: authHeaders({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(chatRequestBody(text, contextMedia)),
      signal: controller.signal,
    });
    if (!response.ok) {
      const reason = await response.text().catch(() => '');
      throw new Error(reason || 'Chat failed');
    }
    await readChatStream(response, msg);
    if (chat.abort === controller) finishChat();
  } catch (error) {
    if (error && error.name === 'AbortError') return; // Stop asked for it
    toast('Chat error: ' + error.message, 'error');
    if (!msg.content) {
      msg.content = '*Error: ' + error.message + '*';
      msg.parts.push({ type: 'content', text: msg.content });
    }
    if (chat.abort === controller) finishChat();
  }
}

function finishChat() {
  S.streaming = false;
  chat.abort = null;
  stopStreamTimer();
  render();
}

async function readChatStream(response, msg) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  const splitter = createLineSplitter();
  const handle = (lines) => {
    for (const line of lines) {
      const event = parseEventLine(line);
      if (!event) continue;
      const effect = applyChatEvent(msg, event, S, Date.now());
      if (effect.assetsStale) S.assetsLoaded = false;
      if (effect.done) onChatDone(effect);
      scheduleRedraw();
    }
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    handle(splitter.push(decoder.decode(value, { stream: true })));
  }
  handle(splitter.push(decoder.decode()));
  handle(splitter.finish());
}

function onChatDone(effect) {
  S.streaming = false;
  stopStreamTimer();
  if (effect.session) S.session = effect.session;
  if (!S.assetsLoaded) refreshAssetsSilently();
}

async function refreshAssetsSilently() {
  const list = await getJson('/api/assets', false);
  if (Array.isArray(list)) {
    S.assets = list;
    S.assetsLoaded = true;
  }
  for (const m of S.messages) {
    for (const item of m.media || []) {
      if (item.inContext && !S.selectedAssets.some((a) => a.url === item.url))
        S.selectedAssets.push({ url: item.url, type: item.type, inContext: true, thumb_url: item.url });
    }
  }
  refreshAssetBar();
}

function stopChat() {
  if (chat.abort) chat.abort.abort();
  chat.abort = null;
  fetch('/api/chat/stop', { method: 'POST', headers: authHeaders() }).catch(() => {});
  S.streaming = false;
  stopStreamTimer();
  render();
}

// --- Handlers --------------------------------------------------------------

function composerKeySends(event) {
  if (event.key !== 'Enter' || event.isComposing) return false;
  if (S.ctrlEnterSend) return event.ctrlKey || event.metaKey;
  return !event.shiftKey;
}

onAction('keydown', 'composer-key', (area, event) => {
  if (!composerKeySends(event)) return;
  event.preventDefault();
  sendMsg();
});
onAction('input', 'composer-input', (area) => {
  writeStored('qvx_draft', area.value);
  growComposer(area);
});
onAction('click', 'send', () => sendMsg());
onAction('click', 'stop', () => stopChat());
onAction('click', 'toggle-block', (head) => {
  const key = head.dataset.key;
  const block = head.parentElement;
  const open = !block.classList.contains('open');
  block.classList.toggle('open', open);
  if (open) chat.openBlocks.add(key);
  else chat.openBlocks.delete(key);
});
onAction('click', 'copy-code', (button) => {
  const box = button.closest('.code-box');
  if (box) copyText(box.querySelector('pre').textContent);
});
onAction('click', 'media-context', (button, event) => {
  event.stopPropagation();
  const msg = S.messages[Number(button.dataset.msg)];
  const item = msg && msg.media && msg.media[Number(button.dataset.media)];
  if (!item) return;
  item.inContext = !item.inContext;
  const asset = S.selectedAssets.find((a) => a.url === item.url);
  if (asset) asset.inContext = item.inContext;
  button.classList.toggle('on', item.inContext);
  button.textContent = item.inContext ? 'In context' : 'Use in context';
  refreshAssetBar();
});
