// Markdown of chat messages: md(text, options) returns Markup. The text is parsed
// by the embedded marked library (GitHub-flavoured: nested lists, tables,
// autolinks) with the page's own renderer for what the page draws itself (code
// blocks with their Copy button, media embeds, links that open a new tab, tables
// that scroll), and the result is sanitised by the embedded DOMPurify before it
// reaches the page. HTML written in the text is not markdown: it shows as text.
// options.mediaExtra(index) may add markup inside the index-th media embed of the
// text (the chat view's context toggles).
const Markdown = (() => {
const { esc, isSafeUrl, isVideoUrl, raw } = Html;
// The two libraries are joined into the page before its own script.
const markedLib = globalThis.marked;
const purifier = globalThis.DOMPurify;

function mdMediaEmbed(alt, url, extra) {
  const caption = alt ? `<div class="md-cap">${esc(alt)}</div>` : '';
  const media = isVideoUrl(url)
    ? `<video src="${esc(url)}" controls preload="metadata"></video>`
    : `<img src="${esc(url)}" alt="${esc(alt)}" loading="lazy" role="button" tabindex="0" data-click="lightbox" data-url="${esc(url)}">`;
  return `<div class="md-media">${media}${caption}${extra}</div>`;
}

function codeBox(code, lang) {
  return `<div class="code-box"><div class="code-head"><span>${esc(lang || 'code')}</span>` +
    `<button class="code-copy" data-click="copy-code">Copy</button></div>` +
    `<pre><code>${esc(code)}</code></pre></div>`;
}

// marked hands a link's target percent-encoded, and an image's alt text with
// its characters escaped: the page escapes once, itself.
function unescapeEntities(text) {
  return String(text)
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');
}

// The renderer of one md() call (it counts the media embeds of its text).
function pageRenderer(ctx) {
  const renderer = new markedLib.Renderer();
  renderer.html = (text) => esc(text);
  renderer.code = (code, info) => codeBox(code, String(info || '').trim().split(/\s+/)[0]);
  renderer.link = (href, title, text) => {
    if (href === null) return text;
    const titled = title ? ` title="${esc(title)}"` : '';
    return `<a href="${esc(href)}"${titled} target="_blank" rel="noopener">${text}</a>`;
  };
  renderer.image = (href, title, text) => {
    const alt = unescapeEntities(text);
    if (href === null) return esc(alt);
    const extra = ctx.mediaExtra ? String(ctx.mediaExtra(ctx.mediaCount) || '') : '';
    ctx.mediaCount++;
    return mdMediaEmbed(alt, href, extra);
  };
  renderer.table = (header, body) =>
    `<div class="md-table"><table><thead>${header}</thead><tbody>${body}</tbody></table></div>`;
  return renderer;
}

// A link or image whose address is not allowed is not markdown: it shows as the
// text that was written.
function unsafeLinksAsText(token) {
  if ((token.type === 'link' || token.type === 'image') && !isSafeUrl(token.href)) {
    token.type = 'text';
    token.text = esc(token.raw);
  }
}

// What the sanitiser lets through besides its defaults: links open a new tab.
const PURIFY_OPTIONS = { ADD_ATTR: ['target'] };

// A code block still open (an answer still streaming, or one cut short) is shown
// as a code block, not as text with its fence.
function closeOpenFence(source) {
  const fences = source.split('\n').filter((line) => /^ {0,3}```/.test(line)).length;
  return fences % 2 ? source + '\n```' : source;
}

function md(text, options) {
  const source = String(text === null || text === undefined ? '' : text);
  if (!source.trim()) return raw('');
  const ctx = { mediaExtra: options && options.mediaExtra, mediaCount: 0 };
  const markup = markedLib.parse(closeOpenFence(source), {
    gfm: true,
    breaks: true, // a line break in a message is one on the screen
    headerIds: false, // an id from a heading could take one of the page's own
    mangle: false,
    renderer: pageRenderer(ctx),
    walkTokens: unsafeLinksAsText,
  });
  return raw(purifier.sanitize(markup, PURIFY_OPTIONS));
}

return { md };
})();
