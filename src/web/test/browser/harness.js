// Runs the real program for browser tests: the fake outside services from a
// script, `quorvexai serve` on loopback with a temporary HOME and workspace, and
// headless Chromium through playwright-core.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const { spawn } = require('child_process');
const { chromium } = require('playwright-core');
const { pageFilePath } = require('../load-page');

const ROOT = path.resolve(__dirname, '..', '..', '..', '..');
const BUILD = process.env.BUILD_DIR ? path.resolve(ROOT, process.env.BUILD_DIR) : path.join(ROOT, 'build');
const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

for (const name of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete process.env[name];
process.env.no_proxy = process.env.NO_PROXY = '127.0.0.1,localhost';

function tempDir(prefix) {
  const base = process.env.WEB_TEST_TMP || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  return fs.mkdtempSync(path.join(base, prefix));
}

// Resolves with the first match of `pattern` in the output of a child.
function waitForOutput(child, pattern, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => done(new Error(`${what}: no ${pattern} within ${timeoutMs} ms:\n${seen}`)), timeoutMs);
    const onData = (chunk) => {
      seen += chunk;
      const m = pattern.exec(seen);
      if (m) done(null, m);
    };
    const onExit = (code) => done(new Error(`${what} ended (${code}) before ${pattern}:\n${seen}`));
    function done(error, match) {
      clearTimeout(timer);
      child.stdout.off('data', onData);
      child.stderr.off('data', onData);
      child.off('exit', onExit);
      if (error) reject(error);
      else resolve(match);
    }
    child.stdout.on('data', onData);
    child.stderr.on('data', onData);
    child.on('exit', onExit);
  });
}

function stopChild(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
    setTimeout(() => child.exitCode === null && child.kill('SIGKILL'), 2000).unref();
  });
}

// The fake xAI and platform endpoints. script: {routes: [...]} as the fake
// service reads it.
async function startFake(dir, script) {
  const scriptFile = path.join(dir, `fake-${Date.now()}-${Math.random().toString(16).slice(2)}.json`);
  const requestsFile = scriptFile.replace(/\.json$/, '.requests.jsonl');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(path.join(BUILD, 'fake_service'), [scriptFile, requestsFile], { stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  const m = await waitForOutput(child, /PORT (\d+)/, 'fake_service', 5000);
  const port = Number(m[1]);
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    // Every request the fake received, in order.
    requests() {
      if (!fs.existsSync(requestsFile)) return [];
      return fs.readFileSync(requestsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    chatRequests() {
      return this.requests().filter((r) => r.method === 'POST' && /chat/.test(r.path));
    },
    stop: () => stopChild(child),
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// `quorvexai serve` against the fake. Asks for port 0 and reads the port from
// the banner; a program that refuses port 0 gets a free port instead.
async function startServer(dir, fake, options) {
  const opts = options || {};
  const home = path.join(dir, 'home');
  const workspace = opts.workspace || path.join(dir, 'workspace');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(workspace, { recursive: true });
  if (opts.prepare) opts.prepare({ home, workspace });
  const env = Object.assign({}, process.env, {
    HOME: home,
    XAI_BASE_URL: fake.url,
    XAI_API_KEY: opts.apiKey === undefined ? 'xai-test-key' : opts.apiKey,
  });
  const local = opts.local === false ? [] : ['--local-mode'];
  const args = (port) => ['--workspace', workspace, '--platform-url', fake.url, ...local, ...(opts.args || []), 'serve', '--host', '127.0.0.1', '--port', String(port)];
  let lastError = null;
  for (const port of [0, await freePort(), await freePort()]) {
    const child = spawn(path.join(BUILD, 'quorvexai'), args(port), { env, cwd: workspace, stdio: ['pipe', 'pipe', 'pipe'] });
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    let log = '';
    child.stdout.on('data', (d) => (log += d));
    child.stderr.on('data', (d) => (log += d));
    try {
      const m = await waitForOutput(child, /running at http:\/\/localhost:(\d+)/, 'quorvexai serve', 10000);
      const bound = Number(m[1]);
      return { port: bound, url: `http://127.0.0.1:${bound}`, home, workspace, log: () => log, stop: () => stopChild(child) };
    } catch (error) {
      lastError = error;
      await stopChild(child);
    }
  }
  throw lastError;
}

async function launchBrowser() {
  const profile = tempDir('profile-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--no-proxy-server',
      '--disable-component-update', '--disable-sync'],
  });
  return { context, close: async () => { await context.close(); fs.rmSync(profile, { recursive: true, force: true }); } };
}

// Opens the page of a running server: the page the program serves, never one
// put in its place.
async function openPage(context, server, options) {
  const opts = options || {};
  const page = await context.newPage();
  if (opts.width) await page.setViewportSize({ width: opts.width, height: opts.height || 800 });
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    if (opts.onDialog) opts.onDialog(dialog);
    else dialog.dismiss().catch(() => {});
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  trackRequests(page);
  if (opts.clock) await page.clock.install();
  if (opts.before) await opts.before(page);
  if (opts.storage) {
    await page.addInitScript((items) => {
      if (sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  await page.goto(server.url + '/' + (opts.hash || ''));
  await page.waitForSelector('#app[data-ready]');
  return { page, dialogs, errors };
}

// A blank page of `context` that has run the page's files `files` (names as in
// order.txt, without the wrapper that keeps the page private), so that a test can
// call their functions in a real document: page.evaluate(() => Markdown.md('x')).
async function pageWithScripts(context, files) {
  const page = await context.newPage();
  await page.setContent('<!DOCTYPE html><html><body></body></html>');
  await page.addScriptTag({ content: files.map((f) => fs.readFileSync(pageFilePath(f), 'utf8')).join('\n') });
  return page;
}

// Requests of each page still waiting for their answer.
const inFlight = new WeakMap();

function trackRequests(page) {
  if (inFlight.has(page)) return;
  const pending = new Set();
  inFlight.set(page, pending);
  page.on('request', (r) => pending.add(r));
  page.on('requestfinished', (r) => pending.delete(r));
  page.on('requestfailed', (r) => pending.delete(r));
}

// Waits until the page has no request in flight and has drawn two frames since:
// whatever an answer was to change has then changed, so that a check that
// something did not happen can follow. Fails after `timeoutMs`.
async function settled(page, timeoutMs = 10000) {
  const pending = inFlight.get(page);
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    while (pending && pending.size) {
      if (Date.now() > deadline) throw new Error(`the page still waits for ${[...pending].map((r) => r.url()).join(', ')}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (!pending || !pending.size) return;
  }
}

// Fails unless the program serves the route: it answers, not 404, and not with
// the empty 200 of a route without a handler. Every route the page uses exists,
// so a missing one is a failure, never a reason to skip.
async function requireRoute(server, method, routePath, body) {
  const response = await fetch(server.url + routePath, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  }).catch((error) => ({ status: 0, text: async () => String(error) }));
  const text = await response.text().catch(() => '');
  if (response.status === 404 || response.status === 0 || (response.status === 200 && text === ''))
    throw new Error(`${method} ${routePath} is not served (status ${response.status}): ${text.slice(0, 200)}`);
}

// --- Scripts of the fake ---------------------------------------------------

// One streamed chat-completions answer, built like the C++ fakes build theirs.
class Sse {
  constructor() {
    this.events = [];
  }
  payload(value) {
    this.events.push('data: ' + JSON.stringify(value) + '\n\n');
    return this;
  }
  delta(delta, finish) {
    return this.payload({ id: 'chatcmpl-fake', object: 'chat.completion.chunk',
      choices: [{ index: 0, delta, finish_reason: finish || null }] });
  }
  content(text) {
    return this.delta({ content: text });
  }
  reasoning(text) {
    return this.delta({ reasoning_content: text });
  }
  toolCall(index, id, name, args) {
    return this.delta({ tool_calls: [{ index, id, type: 'function', function: { name, arguments: args || '' } }] });
  }
  toolArguments(index, piece) {
    return this.delta({ tool_calls: [{ index, function: { arguments: piece } }] });
  }
  finish(reason) {
    return this.delta({}, reason || 'stop');
  }
  usage(prompt, completion) {
    return this.payload({ id: 'chatcmpl-fake', choices: [],
      usage: { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion } });
  }
  done() {
    this.events.push('data: [DONE]\n\n');
    return this;
  }
  // A fake reply entry: one chunk per event unless chunks are given.
  reply(extra) {
    return Object.assign({ status: 200, chunks: this.events.slice() }, extra || {});
  }
}

const CHAT_PATH = '/v1/chat/completions';

// A fake script: a chat-completions route answering the given replies in order,
// and other routes as given.
function chatScript(replies, otherRoutes) {
  return { routes: [{ method: 'POST', path: CHAT_PATH, replies }, ...(otherRoutes || [])] };
}

function textAnswer(text) {
  return new Sse().content(text).finish().usage(10, 2).done().reply();
}

// One browser for a test file; each test gets its own fake, server and page.
function suite() {
  let browser = null;
  const cleanups = [];
  return {
    async before() {
      browser = await launchBrowser();
    },
    async after() {
      while (cleanups.length) await cleanups.pop()().catch(() => {});
      if (browser) await browser.close();
    },
    // Starts what one test needs. options: script (of the fake), server
    // (startServer options), page (openPage options), open (false: no page).
    async app(options) {
      const opts = options || {};
      const dir = tempDir('web-');
      const fake = await startFake(dir, opts.script || chatScript([textAnswer('ok')]));
      cleanups.push(() => fake.stop());
      const server = await startServer(dir, fake, opts.server);
      cleanups.push(() => server.stop());
      const app = { dir, fake, server, context: browser.context };
      if (opts.open !== false) Object.assign(app, await openPage(browser.context, server, opts.page));
      // Ends what the test started; a script error of the page fails the test.
      app.cleanup = async () => {
        if (app.page) await app.page.close().catch(() => {});
        await server.stop();
        await fake.stop();
        fs.rmSync(dir, { recursive: true, force: true });
        if (app.errors && app.errors.length) throw new Error('script errors in the page:\n' + app.errors.join('\n'));
      };
      return app;
    },
    // Runs `body(app)` on a fresh app (options as for app()) and ends the app
    // afterwards, whether the body passed or failed.
    async run(options, body) {
      const app = await this.app(options);
      try {
        return await body(app);
      } finally {
        await app.cleanup();
      }
    },
  };
}

// An answer of `words` words, each chunk `delayMs` after the last.
function slowAnswer(words, delayMs) {
  const sse = new Sse();
  for (let i = 0; i < words; i++) sse.content(`word${i} `);
  return sse.finish().usage(10, words).done().reply({ chunk_delay_ms: delayMs });
}

// A canned /api/chat answer: the page's chat events as the server streams them.
const eventStream = (events) => events.map((e) => 'data: ' + JSON.stringify(e) + '\n\n').join('');

// --- Steps of the page ---------------------------------------------------------

// Types `text` into the composer and sends it.
async function send(page, text) {
  await page.locator('#composer').fill(text);
  await page.locator('[data-click="send"]').click();
}

// Waits until no chat is running (the send button is back).
const idle = (page) => page.waitForSelector('[data-click="send"]', { timeout: 15000 });

// Polls a condition of the test's own records (at most 15 s).
const until = async (check) => {
  for (let waited = 0; waited < 15000 && !check(); waited += 50) await new Promise((r) => setTimeout(r, 50));
};

// The bodies of the page's POST /api/chat requests, as sent.
function captureChatBodies(page) {
  const bodies = [];
  page.on('request', (request) => {
    if (request.method() === 'POST' && new URL(request.url()).pathname === '/api/chat') bodies.push(JSON.parse(request.postData()));
  });
  return bodies;
}

// A saved session `name` under the HOME `home`, as the program stores one;
// returns its file.
function writeSession(home, name, messages) {
  const dir = path.join(home, '.reveruroz', 'sessions', name);
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'session.json');
  fs.writeFileSync(file, JSON.stringify({ messages, mode: 'Agent', project_notes: '', todos: [],
    total_completion_tokens: 0, total_prompt_tokens: 0 }));
  return file;
}

// The middle value of a list of timings.
function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

module.exports = {
  suite, captureChatBodies, median, writeSession, send, idle, until, slowAnswer, eventStream,
  tempDir, startFake, startServer, launchBrowser, openPage, pageWithScripts, requireRoute, settled, Sse, chatScript, textAnswer, CHAT_PATH, ROOT, BUILD,
};
