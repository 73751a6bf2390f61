// The conversation shown follows the saved session it belongs to. Another page
// (or a run outside the page) may add to the session or delete it; the server
// answers the next message from what it saved, so before a message goes out, and
// whenever the page is looked at again, the page compares the session with what
// it last saw of it. A session changed elsewhere is shown as saved now (a
// deleted one gives way to a new conversation), the page says so, and the
// message typed stays unsent in the composer: it was written for the
// conversation as it was shown, not for the one the server has.
const SessionSync = (() => {
const { S, setState } = State;
const { api, getJson, toast } = Api;
const { messagesOfSession } = ChatEvents;
const { chatShown, render } = Shell;

const sync = {
  // Session name -> its stamp in the server's list when this page last saw it
  // ('' when the server had no such session).
  seen: new Map(),
  // Sessions a chat of this page runs in, or winds down in: their stamps change
  // by this page's own hand until it has seen them again.
  ownChats: new Map(),
  checking: null, // the comparison under way, shared by callers that meet
};

// What tells one saved state of a session from another: the list's size, time
// and message count of its file, '' when it is not listed.
function stampOf(entry) {
  if (!entry) return '';
  return [entry.size, entry.modified, entry.message_count].map((v) => String(Number(v) || 0)).join(':');
}

// The stamp of `name` as the server lists it now; null when the list cannot be
// read (then nothing is known to have changed).
async function currentStamp(name) {
  const list = await getJson('/api/sessions');
  if (!Array.isArray(list)) return null;
  return stampOf(list.find((entry) => entry && entry.name === name));
}

// Takes what the server has saved of `name` now as seen by this page.
async function noteSaved(name) {
  if (!name) return;
  const stamp = await currentStamp(name);
  if (stamp !== null) sync.seen.set(name, stamp);
}

function chatStarted(name) {
  sync.ownChats.set(name, (sync.ownChats.get(name) || 0) + 1);
}

// A chat of this page has ended (answered, stopped, failed or cut): what the
// server saved of it is this page's own.
async function chatEnded(name) {
  await noteSaved(name);
  const left = (sync.ownChats.get(name) || 1) - 1;
  if (left > 0) sync.ownChats.set(name, left);
  else sync.ownChats.delete(name);
}

function forgetSession(name) {
  sync.seen.set(name, '');
}

// A saved session as the page shows it: its messages, read after its stamp so
// that a change between the two readings is found at the next comparison, not
// missed. Null when it could not be read (api() has said why).
async function readSession(name) {
  const stamp = await currentStamp(name);
  let reply = null;
  try {
    reply = await api('/api/sessions/' + encodeURIComponent(name));
  } catch (e) {
    return null;
  }
  if (!reply || !Array.isArray(reply.messages)) return null;
  return { name, stamp, messages: messagesOfSession(reply.messages) };
}

// Shows a session read by readSession as the conversation.
function showSession(loaded) {
  setState({ session: loaded.name });
  setState({ messages: loaded.messages });
  if (loaded.stamp !== null) sync.seen.set(loaded.name, loaded.stamp);
}

// Whether the shown session may be compared now: not while a chat of this page
// runs in it or winds down.
function comparable(name) {
  return Boolean(name) && !S.streaming && !sync.ownChats.has(name);
}

// Compares the shown session with what the server has saved and, when it changed
// elsewhere, shows it as saved now and says so. `sending` tells the words that a
// message about to go out stays in the composer. Resolves to true when the page
// took a change in.
async function followSession(sending) {
  if (sync.checking) {
    // A comparison under way (the page was looked at again) answers for this one
    // too, unless a message waits: that one compares afresh if nothing changed.
    const changed = await sync.checking;
    if (changed && sending) toast('Your message was not sent and is still in the box', 'info');
    if (changed || !sending) return changed;
  }
  const checking = compareSession(sending);
  sync.checking = checking;
  try {
    return await checking;
  } finally {
    if (sync.checking === checking) sync.checking = null;
  }
}

async function compareSession(sending) {
  const name = S.session;
  if (!comparable(name)) return false;
  const now = await currentStamp(name);
  if (now === null || S.session !== name || !comparable(name)) return false;
  if (!sync.seen.has(name)) {
    // A session this page never read (the one the server was started with): from
    // here on changes of it are followed.
    sync.seen.set(name, now);
    return false;
  }
  if (now === sync.seen.get(name)) return false;
  const unsent = sending ? '; your message was not sent and is still in the box' : '';
  if (now === '') {
    sync.seen.set(name, '');
    setState({ session: '' });
    setState({ messages: [] });
    showChange('This conversation was deleted outside this page: a new one starts here' + unsent);
    return true;
  }
  const loaded = await readSession(name);
  if (!loaded || S.session !== name || !comparable(name)) return false;
  showSession(loaded);
  showChange('This conversation changed outside this page: it now shows what the server saved' + unsent);
  return true;
}

// Draws the conversation taken in and says why it changed; what is typed in the
// composer stays there.
function showChange(message) {
  if (chatShown()) {
    const area = document.getElementById('composer');
    const typed = area ? area.value : '';
    render();
    const redrawn = document.getElementById('composer');
    if (redrawn && typed) redrawn.value = typed;
  }
  toast(message, 'info');
}

// Coming back to the page (another window or tab was in front) is when another
// page may have changed the session.
function followWhenSeenAgain() {
  window.addEventListener('focus', () => followSession(false));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') followSession(false);
  });
}

return { noteSaved, chatStarted, chatEnded, forgetSession, readSession, showSession, followSession, followWhenSeenAgain };
})();
