// Server access. Every request of the page goes through this file: api() for
// calls that notify their own failures, getJson() and sendJson() for the silent
// ones, serverFetch() for the few that read the raw answer (the chat stream, the
// upload, deletes). The page is served by the server it talks to and sends no
// credentials of its own. toast() shows notifications; errorText() turns an
// error answer into its message.
const Api = (() => {
// Whether the last request reached the server. A server that cannot be reached
// is said once, not once per request (the polls of the views would repeat it);
// the next answer of the server ends that state.
const reach = { down: false };

function serverDown() {
  return reach.down;
}

// Why a view's request failed, for its message: the server's being unreachable
// when it is, else `otherReason` (what was wrong with the answer).
function failureReason(otherReason) {
  return serverDown() ? 'the server is unreachable' : otherReason;
}

// fetch() of a path of this server; the answer is left to the caller. A request
// that reaches no server fails with an error marked `unreachable`.
function serverFetch(path, options) {
  return fetch(path, Object.assign({}, options || {})).then(
    (response) => {
      reach.down = false;
      return response;
    },
    (error) => {
      if (error && error.name !== 'AbortError') {
        error.unreachable = true;
        if (!reach.down) toast('The server is unreachable', 'error');
        reach.down = true;
      }
      throw error;
    });
}

// The message of an error answer: its "error" member when the text is a JSON
// object that has one, else the text itself.
function errorText(text) {
  try {
    const value = JSON.parse(text);
    if (value && typeof value === 'object' && typeof value.error === 'string' && value.error) return value.error;
  } catch (e) {
    // Not JSON: the text is the message.
  }
  return text;
}

async function api(path, options) {
  const opts = Object.assign({}, options || {});
  opts.headers = Object.assign({}, opts.headers || {});
  const body = opts.body;
  if (body !== undefined && body !== null && typeof body === 'object' && !(body instanceof FormData)) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  try {
    const response = await serverFetch(path, opts);
    // A 401 is the server's answer (not linked, a bad key): shown like any other
    // error.
    if (!response.ok) {
      const text = await response.text().catch(() => '');
      throw new Error(errorText(text) || 'Request failed');
    }
    return await response.json();
  } catch (error) {
    if (error && error.name !== 'AbortError' && !error.unreachable) toast(error.message || 'Request failed', 'error');
    throw error;
  }
}

// A silent GET: the parsed reply, or null on any failure.
async function getJson(path) {
  try {
    const response = await serverFetch(path);
    if (!response.ok) return null;
    return await response.json();
  } catch (e) {
    return null;
  }
}

// A silent JSON request: the parsed reply whatever its status (errors come as
// {"error"}); fails when the server cannot be reached or answers no JSON.
async function sendJson(method, path, body) {
  const options = { method };
  if (body !== undefined) {
    options.headers = { 'Content-Type': 'application/json' };
    options.body = JSON.stringify(body);
  }
  const response = await serverFetch(path, options);
  return await response.json();
}

function toast(message, type) {
  const stack = document.getElementById('toasts');
  if (!stack) return;
  const item = document.createElement('div');
  item.className = 'toast toast-' + (type || 'info');
  // Failures interrupt a screen reader; the others wait their turn (the stack is
  // a polite live region).
  if (type === 'error') item.setAttribute('role', 'alert');
  item.textContent = String(message);
  stack.appendChild(item);
  setTimeout(() => {
    item.classList.add('toast-out');
    setTimeout(() => item.remove(), 300);
  }, 3500);
}

return { serverDown, failureReason, serverFetch, errorText, api, getJson, sendJson, toast };
})();
