// Server access: api() for calls that notify their own failures, authHeaders()
// and getJson() for the direct, silent calls; toast() for notifications.

function authHeaders(headers) {
  const out = Object.assign({}, headers || {});
  if (S.token) out.Authorization = 'Bearer ' + S.token;
  return out;
}

function dropToken() {
  S.token = '';
  removeStored('qvx_token');
}

async function api(path, options) {
  const opts = Object.assign({}, options || {});
  const sentToken = Boolean(S.token);
  opts.headers = authHeaders(opts.headers);
  const body = opts.body;
  if (body !== undefined && body !== null && typeof body === 'object' && !(body instanceof FormData)) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  try {
    const response = await fetch(path, opts);
    // Without a token a 401 is the server's answer (not linked, a bad key), not
    // the end of this browser's session: it is shown like any other error.
    if (response.status === 401 && sentToken) {
      dropToken();
      toast('Session expired', 'error');
      return null;
    }
    if (!response.ok) {
      const text = await response.text().catch(() => '');
      throw new Error(text || 'Request failed');
    }
    return await response.json();
  } catch (error) {
    if (error && error.name !== 'AbortError') toast(error.message || 'Request failed', 'error');
    throw error;
  }
}

// A silent direct GET: the parsed reply, or null on any failure.
async function getJson(path, withToken) {
  try {
    const response = await fetch(path, withToken ? { headers: authHeaders() } : {});
    if (!response.ok) return null;
    return await response.json();
  } catch (e) {
    return null;
  }
}

function toast(message, type) {
  const stack = document.getElementById('toasts');
  if (!stack) return;
  const item = document.createElement('div');
  item.className = 'toast toast-' + (type || 'info');
  item.textContent = String(message);
  stack.appendChild(item);
  setTimeout(() => {
    item.classList.add('toast-out');
    setTimeout(() => item.remove(), 300);
  }, 3500);
}
