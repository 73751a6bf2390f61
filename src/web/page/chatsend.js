// Chat transport: sending a message, the attachment upload, reading the event
// stream of POST /api/chat into the reducer, and Stop. Drawing is chat.js's.
const ChatSend = (() => {
const { S, setState, addTo } = State;
const { onAction } = Dom;
const { errorText, getJson, serverFetch, toast } = Api;
const { createLineSplitter, parseEventLine } = Stream;
const { applyChatEvent, collectContextMedia, inventSessionId, markFailed, newAssistantMessage } = ChatEvents;
const { refreshAssetBar } = ChatBars;
const { chat, dropDraft, renderChatIfShown, scheduleRedraw, startStreamTimer, stopStreamTimer } = Chat;
const { chatEnded, chatStarted, followSession } = SessionSync;

const chatSend = {
  abort: null, // AbortController of the chat request being read
  uploading: false, // an attachment of the message being sent is on its way
  comparing: false, // the session is being compared with the server's before a send
  reading: null, // promise of the stream being read, also after Stop
  readingSession: '', // the session that stream belongs to
};

// How long a new message waits for a stopped stream to wind down, and how long a
// stopped stream is read before the page gives up on its "done".
const STOP_SETTLE_MS = 5000;

// Resolves when `promise` settles or after `ms`, whichever is first.
function settledOrAfter(promise, ms) {
  return Promise.race([Promise.resolve(promise).catch(() => {}), new Promise((r) => setTimeout(r, ms))]);
}

async function sendMsg() {
  const area = document.getElementById('composer');
  const typed = area ? area.value : '';
  const text = typed.trim();
  if (!text || S.streaming || chatSend.uploading || chatSend.comparing) return;
  chatSend.comparing = true;
  const releaseButton = holdSendButton();
  let changedElsewhere = false;
  try {
    // A stopped chat is saved by the server when its stream ends; the next message
    // must find it saved.
    if (chatSend.reading) await settledOrAfter(chatSend.reading, STOP_SETTLE_MS);
    // The message answers the conversation shown: one that another page changed
    // is shown again first, and the message waits for the user to look.
    changedElsewhere = await followSession(true);
  } finally {
    chatSend.comparing = false;
  }
  if (changedElsewhere || S.streaming || chatSend.uploading) return releaseButton();
  // The view may have been drawn again meanwhile: the composer of now is emptied.
  const composer = document.getElementById('composer') || area;
  composer.value = '';
  composer.style.height = '';
  dropDraft(typed);
  addTo('messages', { role: 'user', content: text });
  chat.autoScroll = true;
  if (!S.uploadFile) return doSendChat(text, []);
  const file = S.uploadFile;
  let extra = [];
  chatSend.uploading = true; // a second send waits for this one
  try {
    const form = new FormData();
    form.append('file', file);
    const response = await serverFetch('/api/upload', { method: 'POST', body: form });
    const reply = await response.json().catch(() => null);
    if (!response.ok || !reply || !reply.url) throw new Error((reply && reply.error) || 'HTTP ' + response.status);
    extra = [{ url: reply.url, type: reply.type }];
  } catch (error) {
    toast('Upload failed: ' + error.message, 'error');
  }
  chatSend.uploading = false;
  setState({ uploadFile: null });
  setState({ uploadPreview: '' });
  return doSendChat(text, extra);
}

// The send button shows that the message is on its way while the page makes
// sure it may go (it takes no second message meanwhile); the view drawn for the
// chat replaces it. Returns what gives the button back when the message stays.
function holdSendButton() {
  const button = document.querySelector('[data-click="send"]');
  if (!button) return () => {};
  button.dataset.click = 'sending';
  button.setAttribute('aria-disabled', 'true');
  return () => {
    if (!button.isConnected) return;
    button.dataset.click = 'send';
    button.removeAttribute('aria-disabled');
  };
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
  addTo('messages', msg);
  chat.liveMsg = msg;
  if (!S.session) setState({ session: inventSessionId() });
  setState({ streaming: true });
  setState({ streamStart: Date.now() });
  chat.autoScroll = true;
  startStreamTimer();
  renderChatIfShown();
  const contextMedia = collectContextMedia(extraMedia, S.selectedAssets, S.messages.slice(0, -1));
  const controller = new AbortController();
  chatSend.abort = controller;
  const body = chatRequestBody(text, contextMedia);
  chatStarted(body.session);
  // The stream, then a look at what the server saved of it (this page's own change).
  const reading = readChat(msg, controller, body).finally(() => chatEnded(body.session));
  chatSend.reading = reading;
  chatSend.readingSession = body.session;
  await reading;
  if (chatSend.reading === reading) {
    chatSend.reading = null;
    chatSend.readingSession = '';
  }
}

async function readChat(msg, controller, body) {
  try {
    const response = await serverFetch('/api/chat', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    if (!response.ok) {
      const reason = await response.text().catch(() => '');
      throw new Error(errorText(reason) || 'Chat failed');
    }
    const ended = await readChatStream(response, msg);
    // A stream that closes before its "done" was cut: what arrived is not the
    // whole answer, whatever it looks like.
    if (!ended && !msg.stopped) {
      msg.cut = 'the connection closed before the answer was complete';
      toast('Chat error: the answer was cut off', 'error');
    }
  } catch (error) {
    if (error && error.name === 'AbortError') return; // the page gave up on a stopped stream
    // The browser's own words for a request that reached no server ("Failed to
    // fetch") do not say what happened.
    const reason = error && error.unreachable ? 'the server could not be reached' : error.message;
    toast('Chat error: ' + reason, 'error');
    markFailed(msg, reason);
  } finally {
    if (chatSend.abort === controller) {
      chatSend.abort = null;
      if (chat.liveMsg === msg) chat.liveMsg = null;
      finishChat();
    }
  }
}

function finishChat() {
  setState({ streaming: false });
  stopStreamTimer();
  renderChatIfShown();
}

async function readChatStream(response, msg) {
  const reader = response.body.getReader();
  const decoder = new TextDecoder('utf-8');
  const splitter = createLineSplitter();
  let ended = false;
  const handle = (lines) => {
    for (const line of lines) {
      const event = parseEventLine(line);
      if (!event) continue;
      const effect = applyChatEvent(msg, event, S, Date.now());
      if (effect.assetsStale) setState({ assetsLoaded: false });
      if (effect.done) {
        ended = true;
        onChatDone(effect, msg);
      }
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
  return ended;
}

function onChatDone(effect, msg) {
  setState({ streaming: false });
  stopStreamTimer();
  // A chat stopped by "New Chat" or by picking another session no longer
  // decides where the next message goes.
  if (effect.session && S.messages.includes(msg)) setState({ session: effect.session });
  if (effect.error) toast('Chat error: ' + effect.error, 'error');
  if (!S.assetsLoaded) refreshAssetsSilently();
}

async function refreshAssetsSilently() {
  const list = await getJson('/api/assets');
  if (Array.isArray(list)) {
    setState({ assets: list });
    setState({ assetsLoaded: true });
  }
  for (const m of S.messages) {
    for (const item of m.media || []) {
      if (item.inContext && !S.selectedAssets.some((a) => a.url === item.url))
        addTo('selectedAssets', { url: item.url, type: item.type, inContext: true, thumb_url: item.url });
    }
  }
  refreshAssetBar();
}

// Stop asks the server to end the chat and shows the page idle at once. The
// stream is read on to its "done", so that what the page shows is what the
// server saved; a stream that does not end soon is dropped.
function stopChat() {
  const controller = chatSend.abort;
  if (S.streaming && chat.liveMsg) chat.liveMsg.stopped = true;
  serverFetch('/api/chat/stop', { method: 'POST' }).catch(() => {});
  if (controller) setTimeout(() => controller.signal.aborted || chatSend.abort !== controller || controller.abort(), STOP_SETTLE_MS);
  setState({ streaming: false });
  stopStreamTimer();
  renderChatIfShown();
}

// Stops a chat of `session` that is running or winding down, and resolves once
// the server is done with it (it saves the session when the chat ends), so that
// what the caller does to the session next is not undone by that save.
async function stopChatOfSession(session) {
  const reading = chatSend.reading;
  if (!reading || chatSend.readingSession !== session) return;
  if (S.streaming) stopChat();
  await settledOrAfter(reading, STOP_SETTLE_MS);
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
onAction('click', 'send', () => sendMsg());
onAction('click', 'stop', () => stopChat());

return { sendMsg, stopChat, stopChatOfSession };
})();
