// The chat event reducer: applies one server event to the streaming assistant
// message and to the page-wide lists it feeds (the tool log, the selected
// assets). No DOM here; the chat view redraws after each event.
const ChatEvents = (() => {
const { isVideoUrl, markdownLiteral } = Html;

function newAssistantMessage() {
  return {
    role: 'assistant',
    content: '',
    thinking: '',
    thinkingDone: false,
    tools: [],
    usage: null,
    media: null,
    mediaStatus: null,
    parts: [],
  };
}

function mediaTypeOfUrl(url) {
  return isVideoUrl(url) ? 'video' : 'image';
}

// URLs named by the result of an image or video tool: its "url", then the
// elements of "images" (else "results"), each the element's "url" or the text.
function mediaUrlsOfToolResult(result) {
  let value = result;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch (e) {
      return [];
    }
  }
  if (!value || typeof value !== 'object') return [];
  const urls = [];
  if (typeof value.url === 'string' && value.url) urls.push(value.url);
  const list = Array.isArray(value.images) ? value.images : Array.isArray(value.results) ? value.results : [];
  for (const item of list) {
    const url = typeof item === 'string' ? item : item && typeof item.url === 'string' ? item.url : '';
    if (url) urls.push(url);
  }
  return urls;
}

function lastUnfinished(list, name) {
  for (let i = list.length - 1; i >= 0; i--) if (!list[i].done && list[i].name === name) return list[i];
  return null;
}

// A selected asset of the bar, in context.
function selectedAsset(url, type) {
  return { url, type, inContext: true, thumb_url: url };
}

function addMedia(msg, state, url, type) {
  if (!msg.media) msg.media = [];
  msg.media.push({ url, type, inContext: true });
  state.selectedAssets.push(selectedAsset(url, type));
}

// The line of an error in an answer's text: the error's own text as written,
// whatever markdown it seems to hold.
function errorMarkdown(error) {
  return '*Error: ' + markdownLiteral(String(error).trim()) + '*';
}

// A failed answer: the error becomes the text of an empty answer, and is kept
// apart (shown under the text) when some text had arrived.
function markFailed(msg, error) {
  if (!msg.content) {
    const text = errorMarkdown(error);
    msg.content = text;
    msg.parts.push({ type: 'content', text });
  } else {
    msg.error = error;
  }
}

// Whether a tool result reports a failure: a JSON object (or its text) with a
// non-empty "error" member.
function isErrorResult(result) {
  let value = result;
  if (typeof value === 'string') {
    if (!/^\s*\{/.test(value)) return false;
    try {
      value = JSON.parse(value);
    } catch (e) {
      return false;
    }
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false;
  const error = value.error;
  return error !== undefined && error !== null && error !== false && error !== '';
}

// state: { toolLog, selectedAssets }; now: milliseconds. Returns what the
// caller has to do besides redrawing: { assetsStale, done, session, error }.
function applyChatEvent(msg, event, state, now) {
  const effect = { assetsStale: false, done: false, session: '', error: '' };
  const last = msg.parts[msg.parts.length - 1];
  switch (event.type) {
    case 'content_delta': {
      const text = event.content || '';
      if (last && last.type === 'content') last.text += text;
      else {
        // Text after a tool call or reasoning is the next model turn: it starts a
        // paragraph of its own in the message text too.
        if (msg.content && !msg.content.endsWith('\n\n')) msg.content += '\n\n';
        msg.parts.push({ type: 'content', text });
      }
      msg.content += text;
      break;
    }
    case 'thinking_delta': {
      const text = event.content || '';
      msg.thinking += text;
      if (last && last.type === 'thinking') last.text += text;
      else msg.parts.push({ type: 'thinking', text, done: false });
      break;
    }
    case 'thinking_done': {
      msg.thinkingDone = true;
      for (let i = msg.parts.length - 1; i >= 0; i--) {
        if (msg.parts[i].type === 'thinking') {
          msg.parts[i].done = true;
          break;
        }
      }
      break;
    }
    case 'tool_start': {
      const entry = {
        name: event.name || 'tool',
        args: event.arguments === undefined ? {} : event.arguments,
        result: undefined,
        success: undefined,
        done: false,
        startTime: now,
        duration: 0,
      };
      msg.tools.push(entry);
      msg.parts.push({ type: 'tool', toolIdx: msg.tools.length - 1 });
      state.toolLog.push({
        name: entry.name,
        args: entry.args,
        result: undefined,
        success: undefined,
        done: false,
        time: new Date(now).toISOString(),
        duration: 0,
      });
      break;
    }
    case 'tool_done': {
      const name = event.name || 'tool';
      const entry = lastUnfinished(msg.tools, name);
      let duration = 0;
      const success = event.success !== false && !isErrorResult(event.result);
      if (entry) {
        entry.result = event.result;
        entry.success = success;
        entry.done = true;
        entry.duration = duration = now - entry.startTime;
      }
      const logged = lastUnfinished(state.toolLog, name);
      if (logged) {
        logged.result = event.result;
        logged.success = success;
        logged.done = true;
        logged.duration = duration;
      }
      if (/image|video/.test(name) && event.result !== undefined && event.result !== null) {
        const urls = mediaUrlsOfToolResult(event.result);
        for (const url of urls) addMedia(msg, state, url, mediaTypeOfUrl(url));
        if (urls.length) effect.assetsStale = true;
      }
      break;
    }
    case 'media_start':
      msg.mediaStatus = { type: event.media_type || 'image', status: 'starting', prompt: event.prompt };
      break;
    case 'media_progress':
      if (msg.mediaStatus) msg.mediaStatus.status = event.status || 'generating';
      break;
    case 'media_done': {
      msg.mediaStatus = null;
      const urls = Array.isArray(event.urls) ? event.urls : [];
      for (const item of urls) {
        if (!item || typeof item.url !== 'string' || !item.url) continue;
        const type = item.type || event.media_type || 'image';
        addMedia(msg, state, item.url, type);
        msg.content += (type === 'video' ? '![video](' : '![image](') + item.url + ')\n';
        effect.assetsStale = true;
      }
      if (event.success === false && event.result && event.result.error)
        msg.content += errorMarkdown(event.result.error) + '\n';
      break;
    }
    case 'usage':
      msg.usage = event;
      break;
    case 'done': {
      effect.done = true;
      effect.session = typeof event.session === 'string' ? event.session : '';
      // The chat's totals, not the last model response only.
      const totalPrompt = Number(event.prompt_tokens) || 0;
      const totalCompletion = Number(event.completion_tokens) || 0;
      if (totalPrompt || totalCompletion) msg.usage = { prompt_tokens: totalPrompt, completion_tokens: totalCompletion };
      // A stopped chat is marked so and keeps what arrived; a failed one says
      // why, as its text when none arrived, else under the text that did (an
      // answer cut off halfway must not look complete).
      // An answer that the model cut at its output limit, or whose stream from the
      // model service ended before the model said it was finished, is not a whole
      // one; each says which.
      if (event.finish_reason === 'length') msg.cut = 'the model stopped at its output limit';
      else if (event.truncated === true) msg.cut = "the model's stream ended before the model said the answer was finished";
      if (event.success === false && event.cancelled) msg.stopped = true;
      else if (event.success === false) {
        effect.error = String(event.error || 'Chat failed');
        markFailed(msg, effect.error);
      }
      break;
    }
    default:
      break;
  }
  return effect;
}

// Whether a media URL is in context is one fact, kept in two places: the
// selected asset of that URL (the asset bar) and every message media item with
// it (the toggles on the embeds). This sets both; turning on a URL that the bar
// no longer holds puts it back in the bar. state: { selectedAssets, messages }.
function setMediaContext(state, url, on, type) {
  let asset = state.selectedAssets.find((a) => a.url === url);
  if (!asset && on) {
    asset = selectedAsset(url, type || mediaTypeOfUrl(url));
    state.selectedAssets.push(asset);
  }
  if (asset) asset.inContext = on;
  setMessageMediaContext(state, url, on);
}

// Sets whether the media items of the messages with `url` are in context.
function setMessageMediaContext(state, url, on) {
  for (const m of state.messages) for (const item of m.media || []) if (item.url === url) item.inContext = on;
}

// Drops the selected asset at `index`: removed means not sent, so the same
// media of the messages leave the context too. Returns the removed asset.
function removeMediaFromContext(state, index) {
  const [removed] = state.selectedAssets.splice(index, 1);
  if (!removed) return null;
  setMessageMediaContext(state, removed.url, false);
  return removed;
}

// Context media of a chat request: the extra items, then the selected assets
// in context, then in-context media of earlier messages, each URL once.
function collectContextMedia(extra, selectedAssets, messages) {
  const out = [];
  const seen = new Set();
  const add = (item) => {
    if (!item || !item.url || seen.has(item.url)) return;
    seen.add(item.url);
    out.push(item);
  };
  extra.forEach(add);
  selectedAssets.filter((a) => a.inContext).forEach(add);
  for (const m of messages) if (m.media) m.media.filter((x) => x.inContext).forEach(add);
  return out;
}

// The "Tokens: ..." line of an assistant message, or '' without usage.
function usageLine(usage) {
  if (!usage) return '';
  const p = Number(usage.prompt_tokens) || 0;
  const c = Number(usage.completion_tokens) || 0;
  const f = (n) => n.toLocaleString();
  return `Tokens: ${f(p + c)} (prompt: ${f(p)}, completion: ${f(c)})`;
}

// A new chat names its session up front, in the server's own form
// ("chat_<unix seconds>_<6 hex digits>"), so that a chat stopped before its
// "done" still continues the same session.
function inventSessionId(nowMs, randomBytes) {
  const bytes = randomBytes || crypto.getRandomValues(new Uint8Array(3));
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
  return 'chat_' + Math.floor((nowMs === undefined ? Date.now() : nowMs) / 1000) + '_' + hex.slice(0, 6);
}

// --- Stored sessions ---------------------------------------------------------

// Reasoning and answer text of a stored model turn: reasoning is kept inline
// between "<thought>" and "</thought>" markers.
function splitThoughts(text) {
  const pieces = [];
  let rest = String(text || '');
  for (;;) {
    const open = rest.indexOf('<thought>');
    if (open < 0) break;
    if (open > 0) pieces.push({ type: 'content', text: rest.slice(0, open) });
    const close = rest.indexOf('</thought>', open + 9);
    const thought = close < 0 ? rest.slice(open + 9) : rest.slice(open + 9, close);
    if (thought.trim()) pieces.push({ type: 'thinking', text: thought.trim() });
    rest = close < 0 ? '' : rest.slice(close + 10);
  }
  if (rest) pieces.push({ type: 'content', text: rest });
  return pieces.filter((p) => p.type === 'thinking' || p.text.trim());
}

function parsedArguments(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return text;
  }
}

// The messages of a stored session as the live chat showed them: no system
// messages; the model turns and tool results of one answer in one assistant
// message, with tool calls as tool blocks holding their results and reasoning
// as collapsed reasoning blocks.
function messagesOfSession(stored) {
  const out = [];
  let answer = null;
  const toolsById = new Map();
  const addPart = (part) => {
    if (part.type === 'content') {
      const last = answer.parts[answer.parts.length - 1];
      if (answer.content) answer.content += '\n\n';
      answer.content += part.text;
      if (last && last.type === 'content') last.text += '\n\n' + part.text;
      else answer.parts.push({ type: 'content', text: part.text });
    } else {
      answer.thinking += (answer.thinking ? '\n\n' : '') + part.text;
      answer.thinkingDone = true;
      answer.parts.push({ type: 'thinking', text: part.text, done: true });
    }
  };
  const addTool = (entry, id) => {
    answer.tools.push(entry);
    answer.parts.push({ type: 'tool', toolIdx: answer.tools.length - 1 });
    if (id) toolsById.set(id, entry);
  };
  const openAnswer = () => {
    if (!answer) {
      answer = newAssistantMessage();
      out.push(answer);
    }
  };
  for (const m of stored) {
    if (!m || typeof m !== 'object' || m.role === 'system') continue;
    const content = typeof m.content === 'string' ? m.content : '';
    if (m.role === 'user') {
      answer = null;
      out.push({ role: 'user', content });
    } else if (m.role === 'tool') {
      openAnswer();
      // Stored results carry no success flag: an error object is a failure,
      // anything else is only known to be done.
      const success = isErrorResult(content) ? false : undefined;
      const entry = toolsById.get(m.tool_call_id);
      if (entry) {
        entry.result = content;
        entry.success = success;
      } else addTool({ name: 'tool', args: {}, result: content, success, done: true, startTime: 0, duration: 0 });
    } else {
      openAnswer();
      splitThoughts(content).forEach(addPart);
      for (const call of Array.isArray(m.tool_calls) ? m.tool_calls : []) {
        if (!call || typeof call !== 'object') continue;
        addTool({ name: call.name || 'tool', args: parsedArguments(call.arguments), result: undefined,
          success: undefined, done: true, startTime: 0, duration: 0 }, call.id);
      }
    }
  }
  // An answer of tool calls only, or of nothing, is not an empty bubble.
  return out.filter((m) => m.role === 'user' || m.parts.length);
}

return { newAssistantMessage, mediaTypeOfUrl, mediaUrlsOfToolResult, lastUnfinished, addMedia, markFailed, isErrorResult, applyChatEvent, setMediaContext, removeMediaFromContext, collectContextMedia, usageLine, inventSessionId, splitThoughts, parsedArguments, messagesOfSession };
})();
