// The chat view: messages, the composer and the throttled redraw of the
// streaming message (sending and the event stream are chatsend.js's).
const Chat = (() => {
const { html, raw, toHtml } = Html;
const { cutText, shortModel } = Format;
const { ic } = Icons;
const { S, readStored, removeStored, writeStored, setState } = State;
const { copyText, onAction } = Dom;
const { md, liveMarkdown } = Markdown;
const { usageLine } = ChatEvents;
const { chatShown, refreshFooter, render } = Shell;
const { assetBarMarkup, attachMessageActions, mediaBarMarkup, msgActions, refreshAssetBar, setInContext, uploadPreviewMarkup } = ChatBars;

const REDRAW_MS = 100;

const chat = {
  autoScroll: true,
  redrawPending: false,
  lastRedraw: 0, // performance.now() of the last streaming redraw
  liveMsg: null, // the message whose stream is being read; the redraw draws it
  openBlocks: new Set(), // "<message>:<part>" of blocks the user opened
  stubObserver: null, // draws older messages of the list as they come near
};

// --- Rendering ----------------------------------------------------------

function renderThinkingBlock(text, done, key, streamingMsg) {
  const open = chat.openBlocks.has(key) || (streamingMsg && !done);
  const suffix = !done ? ' ...' : text ? ` (${text.length} chars)` : '';
  return html`<div class="block thinking${open ? ' open' : ''}">
    <div class="block-head" role="button" tabindex="0" aria-expanded="${open ? 'true' : 'false'}" data-click="toggle-block" data-key="${key}">${ic('brain', 14)}<span>Thinking${suffix}</span></div>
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
  if (tool.done && tool.success === undefined) status = html`<span class="tool-status ok">Done</span>`;
  else if (tool.done) status = tool.success ? html`<span class="tool-status ok">Success</span>` : html`<span class="tool-status fail">Failed</span>`;
  const hasResult = tool.result !== undefined && tool.result !== null;
  return html`<div class="block tool${open ? ' open' : ''}">
    <div class="block-head" role="button" tabindex="0" aria-expanded="${open ? 'true' : 'false'}" data-click="toggle-block" data-key="${key}">${ic('wrench', 14)}<span class="tool-name">${tool.name}</span>${status}</div>
    <div class="block-body">
      <div class="tool-label">Input</div><pre class="tool-pre">${cutText(toolBodyText(tool.args), 2000)}</pre>
      ${hasResult && html`<div class="tool-label">Output</div><pre class="tool-pre">${cutText(toolBodyText(tool.result), 2000)}</pre>`}
    </div></div>`;
}

// The context toggle of the media embed at `position` of an assistant message.
function mediaToggle(msg, idx, position) {
  const item = msg.media && msg.media[position];
  if (!item || msg.role === 'user') return '';
  return html`<button class="media-toggle${item.inContext ? ' on' : ''}" data-click="media-context"
    data-msg="${idx}" data-media="${position}">${item.inContext ? 'In context' : 'Use in context'}</button>`;
}

// Markdown of a message, with the context toggle of each media item in the
// corner of its embed (counted over the whole message).
function messageMarkdown(msg, idx, counter) {
  return (text) => md(text, { mediaExtra: () => mediaToggle(msg, idx, counter.next++) });
}

function renderMediaProgress(msg, streamingMsg) {
  if (!msg.mediaStatus) return '';
  const type = msg.mediaStatus.type;
  if (msg.mediaStatus.status === 'generating')
    return html`<div class="media-progress"><span class="spinner"></span>Generating ${type}...</div>`;
  return html`<div class="media-progress"><span class="spinner"></span>${streamingMsg ? `Starting ${type} generation...` : 'Starting...'}</div>`;
}

function renderPart(msg, idx, p, mdOf, streamingMsg) {
  const part = msg.parts[p];
  const key = idx + ':' + p;
  if (part.type === 'thinking') return renderThinkingBlock(part.text, part.done, key, streamingMsg);
  if (part.type === 'tool') return renderToolBlock(msg.tools[part.toolIdx], key);
  return html`<div class="md">${mdOf(part.text)}</div>`;
}

// What follows the parts: the cursor, media progress, usage, the wait spinner
// and the mark of a stopped answer.
function renderBubbleTail(msg, streamingMsg) {
  const empty = !msg.content && !msg.thinking && !(msg.tools && msg.tools.length) && !msg.mediaStatus;
  const showCursor = streamingMsg && !msg.mediaStatus && msg.content;
  return html`${showCursor && html`<span class="cursor"></span>`}
    ${renderMediaProgress(msg, streamingMsg)}
    ${msg.stopped && html`<div class="stopped-line">Stopped</div>`}
    ${msg.cut && !msg.stopped && html`<div class="error-line cut-line">Incomplete: ${msg.cut}</div>`}
    ${msg.error && html`<div class="error-line">Error: ${msg.error}</div>`}
    ${msg.usage && html`<div class="usage-line">${usageLine(msg.usage)}</div>`}
    ${streamingMsg && empty && html`<div class="bubble-wait"><span class="spinner"></span></div>`}`;
}

function renderAssistantBody(msg, idx, streamingMsg) {
  const mdOf = messageMarkdown(msg, idx, { next: 0 });
  const pieces = [];
  const parts = msg.parts || [];
  if (parts.length) {
    parts.forEach((part, p) => pieces.push(renderPart(msg, idx, p, mdOf, streamingMsg)));
  } else {
    if (msg.thinking) pieces.push(renderThinkingBlock(msg.thinking, true, idx + ':t', false));
    (msg.tools || []).forEach((tool, t) => pieces.push(renderToolBlock(tool, idx + ':tool' + t)));
    if (msg.content) pieces.push(html`<div class="md">${mdOf(msg.content)}</div>`);
  }
  return html`${pieces}${renderBubbleTail(msg, streamingMsg)}`;
}

function renderMessage(msg, idx) {
  const streamingMsg = S.streaming && idx === S.messages.length - 1;
  const user = msg.role === 'user';
  const body = user ? html`<div class="md">${md(msg.content)}</div>` : renderAssistantBody(msg, idx, streamingMsg);
  return html`<div class="msg ${user ? 'msg-user' : 'msg-assistant'}${msg.excluded ? ' excluded' : ''}" id="msg-${idx}" data-idx="${idx}" tabindex="0">
    <div class="msg-label"><span>${user ? 'You' : 'Assistant'}</span>${msg.excluded && html`<span class="excluded-label">dimmed in this view, still in the model's context</span>`}</div>
    <div class="bubble" dir="auto"${streamingMsg ? raw(' aria-busy="true"') : ''}>${body}</div></div>`;
}

// The end of a conversation is drawn at once; older messages are drawn when
// they come near the window (see drawStubsWhenNear), so opening a long saved
// session costs the messages in view, not all of them.
const EAGER_MESSAGES = 20;

// A stand-in for a message not drawn yet, about as tall as the message will be.
function renderMessageStub(msg, idx) {
  const text = String(msg.content || '') + String(msg.thinking || '');
  const height = Math.min(3000, 48 + Math.ceil(text.length / 90) * 24);
  return html`<div class="msg-stub ${msg.role === 'user' ? 'msg-user' : 'msg-assistant'}" id="msg-${idx}" data-stub="${idx}" style="height:${height}px"></div>`;
}

function renderMessages() {
  if (!S.messages.length)
    return html`<div class="empty-chat">${ic('chat', 48)}<h2>Start a conversation</h2>
      <p>Type a message below to begin chatting with the AI agent.</p></div>`;
  const firstEager = Math.max(0, S.messages.length - EAGER_MESSAGES);
  return S.messages.map((msg, idx) => (idx < firstEager ? renderMessageStub(msg, idx) : renderMessage(msg, idx)));
}

// Draws each stand-in once it is within a few screens of the visible part of
// the list; the browser keeps what is on screen in place meanwhile.
function drawStubsWhenNear(list) {
  if (chat.stubObserver) chat.stubObserver.disconnect();
  chat.stubObserver = null;
  const stubs = list.querySelectorAll('.msg-stub');
  if (!stubs.length || typeof IntersectionObserver !== 'function') return;
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      const stub = entry.target;
      observer.unobserve(stub);
      const idx = Number(stub.dataset.stub);
      if (stub.isConnected && S.messages[idx]) stub.outerHTML = toHtml(renderMessage(S.messages[idx], idx));
    }
  }, { root: list, rootMargin: '2000px 0px' });
  stubs.forEach((stub) => observer.observe(stub));
  chat.stubObserver = observer;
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
    <textarea id="composer" rows="1" dir="auto" aria-label="Message" placeholder="Type a message... ${hint}" data-input="composer-input" data-keydown="composer-key"></textarea>
    ${sendButton}</div>`;
}

// The view around the toolbar's and the nodes panel's markup, which the page's
// entry puts in (they are drawn by files further down the page).
function renderChat(toolbar, nodes) {
  return html`<div class="chat-view">
    <div class="chat-col">
      <div class="messages" id="chatMessages" role="log" aria-live="polite" aria-label="Conversation">${renderMessages()}</div>
      ${toolbar}
      <div class="media-bar" id="mediaBar">${mediaBarMarkup()}</div>
      <div class="stream-indicator" id="streamIndicator"${S.streaming ? '' : raw(' hidden')}>${S.streaming && streamIndicatorMarkup()}</div>
      <div class="asset-bar" id="assetBar">${assetBarMarkup()}</div>
      <div class="upload-preview" id="uploadPreview">${uploadPreviewMarkup()}</div>
      ${renderComposer()}
    </div>
    ${nodes}
    <div class="msg-actions" id="msgActions" hidden>
      <button class="icon-btn" data-click="msg-copy" title="Copy">${ic('copy', 14)}</button>
      <button class="icon-btn" data-click="msg-exclude" title="Dim in this view (the model still sees it)">${ic('context', 14)}</button>
      <button class="icon-btn" data-click="msg-delete" title="Delete">${ic('trash', 14)}</button>
    </div></div>`;
}

// The draft is kept twice: for this tab (so that another tab typing or sending
// cannot take it away from a reload of this one) and as the page's last draft
// (which a new tab starts from).
function readTabDraft() {
  return readStored('qvx_draft', 'session');
}

function writeDraft(text) {
  writeStored('qvx_draft', text);
  writeStored('qvx_draft', text, 'session');
}

// After a send: the page's draft goes only when it is the text sent (another tab
// may have typed since).
function dropDraft(sent) {
  if (readStored('qvx_draft') === sent) removeStored('qvx_draft');
  removeStored('qvx_draft', 'session');
}

function growComposer(area) {
  area.style.height = 'auto';
  area.style.height = Math.min(area.scrollHeight, 200) + 'px';
}

function scrollToEnd() {
  const list = document.getElementById('chatMessages');
  if (list) list.scrollTop = list.scrollHeight;
}

// A chat that starts or ends redraws the chat view only when it is shown; on
// another view only what shows the chat's state changes, so that nothing typed
// there is lost.
function renderChatIfShown() {
  if (chatShown()) render();
  else refreshFooter();
}

function setupChat() {
  chat.openBlocks.clear();
  const area = document.getElementById('composer');
  if (area) {
    const draft = readTabDraft() || readStored('qvx_draft');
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
    // Media that arrive after the answer make the list longer: follow the end.
    const follow = (event) => {
      if (chat.autoScroll && event.target instanceof HTMLElement && event.target.matches('img, video')) scrollToEnd();
    };
    list.addEventListener('load', follow, true);
    list.addEventListener('loadedmetadata', follow, true);
    scrollToEnd();
    drawStubsWhenNear(list);
  }
  attachMessageActions();
}

// --- Streaming redraw ----------------------------------------------------

// At most one redraw waits for the next frame; it draws the message whose
// stream is read (the streaming one, or a stopped one whose stream winds down).
// Once the stream has ended the full render has drawn it, and a redraw still
// pending leaves it alone.
function scheduleRedraw() {
  if (chat.redrawPending) return;
  chat.redrawPending = true;
  // Each redraw costs a layout and a paint of the list: a fast stream is drawn
  // at most every REDRAW_MS, which still reads as a smooth stream.
  const wait = Math.max(0, chat.lastRedraw + REDRAW_MS - performance.now());
  const draw = () =>
    requestAnimationFrame(() => {
      chat.redrawPending = false;
      chat.lastRedraw = performance.now();
      redrawStreaming();
    });
  if (wait > 0) setTimeout(draw, wait);
  else draw();
}

function redrawStreaming() {
  const msg = chat.liveMsg;
  const idx = msg ? S.messages.indexOf(msg) : -1;
  const bubble = idx >= 0 ? document.querySelector(`#msg-${idx} .bubble`) : null;
  if (bubble) patchAssistantBubble(bubble, msg, idx, S.streaming && idx === S.messages.length - 1);
  refreshAssetBar();
  if (chat.autoScroll) scrollToEnd();
  refreshStreamIndicator();
  if (msgActions.target) msgActions.place(); // the bubble may have widened under the bar
}

// The live bubble keeps one element per part. Only parts that changed are drawn
// again, and a text part draws its settled blocks (and the settled items of a
// loose list) once: only its open end is drawn on every frame (see
// liveMarkdown), so the work of a frame does not grow with the answer's length.
function patchAssistantBubble(bubble, msg, idx, live) {
  if (!msg.parts.length) {
    // A media answer has no parts: its few lines are drawn whole.
    bubble.liveParts = null;
    bubble.innerHTML = toHtml(renderAssistantBody(msg, idx, live));
    return;
  }
  if (!bubble.liveParts) {
    bubble.innerHTML = '';
    bubble.liveParts = [];
    bubble.liveTail = document.createElement('div');
    bubble.liveTail.className = 'bubble-tail';
    bubble.appendChild(bubble.liveTail);
  }
  const counter = { next: 0 };
  msg.parts.forEach((part, p) => {
    let view = bubble.liveParts[p];
    if (!view) {
      view = { el: null, signature: null, live: null };
      bubble.liveParts[p] = view;
    }
    if (part.type === 'content') patchTextPart(bubble, view, part.text, counter, msg, idx, p);
    else patchBlockPart(bubble, view, msg, idx, p, live);
  });
  const tail = toHtml(renderBubbleTail(msg, live));
  if (bubble.liveTail.shownMarkup !== tail) {
    bubble.liveTail.innerHTML = tail;
    bubble.liveTail.shownMarkup = tail;
  }
}

function placePart(bubble, view, element) {
  if (view.el) view.el.replaceWith(element);
  else bubble.insertBefore(element, bubble.liveTail);
  view.el = element;
}

function elementOf(markup) {
  const box = document.createElement('div');
  box.innerHTML = toHtml(markup);
  return box.firstElementChild;
}

function patchBlockPart(bubble, view, msg, idx, p, live) {
  const part = msg.parts[p];
  const key = idx + ':' + p;
  const tool = part.type === 'tool' ? msg.tools[part.toolIdx] : null;
  const signature = tool
    ? [tool.done, tool.success, tool.result !== undefined, chat.openBlocks.has(key)].join('|')
    : [part.text.length, part.done, live, chat.openBlocks.has(key)].join('|');
  if (signature === view.signature) return;
  view.signature = signature;
  placePart(bubble, view, elementOf(renderPart(msg, idx, p, null, live)));
}

function patchTextPart(bubble, view, text, counter, msg, idx, p) {
  if (!view.el) {
    const element = document.createElement('div');
    element.className = 'md';
    element.dataset.part = String(p);
    view.live = liveMarkdown(element);
    placePart(bubble, view, element);
  }
  const start = counter.next;
  view.live.update(text, (i) => String(mediaToggle(msg, idx, start + i)));
  counter.next = start + view.live.media();
}

function refreshStreamIndicator() {
  const indicator = document.getElementById('streamIndicator');
  if (!indicator) return;
  indicator.hidden = !S.streaming;
  // Written only when its text changes (once a second), not on every redraw.
  const markup = S.streaming ? toHtml(streamIndicatorMarkup()) : '';
  if (indicator.shownMarkup !== markup) {
    indicator.innerHTML = markup;
    indicator.shownMarkup = markup;
  }
}

function startStreamTimer() {
  stopStreamTimer();
  const timer = setInterval(() => {
    if (!S.streaming) stopStreamTimer();
    else refreshStreamIndicator();
  }, 1000);
  setState({ streamTimer: timer });
}

function stopStreamTimer() {
  if (S.streamTimer) clearInterval(S.streamTimer);
  setState({ streamTimer: null });
}

// --- Handlers --------------------------------------------------------------

onAction('input', 'composer-input', (area) => {
  writeDraft(area.value);
  growComposer(area);
});
onAction('click', 'toggle-block', (head) => {
  const key = head.dataset.key;
  const block = head.parentElement;
  const open = !block.classList.contains('open');
  block.classList.toggle('open', open);
  head.setAttribute('aria-expanded', String(open));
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
  if (item) setInContext(item.url, !item.inContext, item.type);
});

return { chat, dropDraft, renderChat, renderChatIfShown, setupChat, scheduleRedraw, startStreamTimer, stopStreamTimer };
})();
