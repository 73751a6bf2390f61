// The chat event reducer: applies one server event to the streaming assistant
// message and to the page-wide lists it feeds (the tool log, the selected
// assets). No DOM here; the chat view redraws after each event.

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

function addMedia(msg, state, url, type) {
  if (!msg.media) msg.media = [];
  msg.media.push({ url, type, inContext: true });
  state.selectedAssets.push({ url, type, inContext: true, thumb_url: url });
}

// state: { toolLog, selectedAssets }; now: milliseconds. Returns what the
// caller has to do besides redrawing: { assetsStale, done, session }.
function applyChatEvent(msg, event, state, now) {
  const effect = { assetsStale: false, done: false, session: '' };
  const last = msg.parts[msg.parts.length - 1];
  switch (event.type) {
    case 'content_delta': {
      const text = event.content || '';
      msg.content += text;
      if (last && last.type === 'content') last.text += text;
      else msg.parts.push({ type: 'content', text });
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
      if (entry) {
        entry.result = event.result;
        entry.success = event.success !== false;
        entry.done = true;
        entry.duration = duration = now - entry.startTime;
      }
      const logged = lastUnfinished(state.toolLog, name);
      if (logged) {
        logged.result = event.result;
        logged.success = event.success !== false;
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
        msg.content += '*Error: ' + event.result.error + '*\n';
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
      // A failed or stopped chat says so when nothing else was shown.
      if (event.success === false && !msg.content) {
        const text = event.cancelled ? '*Stopped*' : '*Error: ' + (event.error || 'Chat failed') + '*';
        msg.content = text;
        msg.parts.push({ type: 'content', text });
      }
      break;
    }
    default:
      break;
  }
  return effect;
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
