// Markdown of chat messages: md(text, options) returns Markup. The text is parsed
// by the embedded marked library (GitHub-flavoured: nested lists, tables,
// autolinks) with the page's own renderer for what the page draws itself (code
// blocks with their Copy button, media embeds, links that open a new tab, tables
// that scroll, blocks that take the direction of their own text), and the result
// is sanitised by the embedded DOMPurify before it reaches the page. HTML written
// in the text is not markdown: it shows as text. settledLength() tells a
// streaming view which part of a growing text will not change any more.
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

// marked hands some texts already escaped (a link's title, an image's alt text,
// the address of an autolink): the page takes them back as written and escapes
// once, itself.
function unescapeEntities(text) {
  return String(text)
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&');
}

// The paragraphs of a list item or a quote go with their container, whose
// direction comes from its text: an element with a direction of its own would
// not count towards its container's. (Only the renderer writes this tag: the
// text's own markup is escaped.)
function ownParagraphs(markup) {
  return markup.replace(/<p dir="auto">/g, '<p>');
}

// The renderer of one md() call (it counts the media embeds of its text).
function pageRenderer(ctx) {
  const renderer = new markedLib.Renderer();
  renderer.html = (text) => esc(text);
  renderer.code = (code, info) => codeBox(code, String(info || '').trim().split(/\s+/)[0]);
  renderer.link = (href, title, text) => {
    if (href === null) return text;
    const titled = title ? ` title="${esc(unescapeEntities(title))}"` : '';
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
  // Each block takes the direction of its own text: an Arabic paragraph in an
  // English answer reads right to left, and the English around it does not.
  renderer.paragraph = (text) => `<p dir="auto">${text}</p>\n`;
  renderer.heading = (text, level) => `<h${level} dir="auto">${text}</h${level}>\n`;
  renderer.listitem = (text) => `<li dir="auto">${ownParagraphs(text)}</li>\n`;
  renderer.blockquote = (quote) => `<blockquote dir="auto">\n${ownParagraphs(quote)}</blockquote>\n`;
  renderer.tablecell = (content, flags) => {
    const tag = flags.header ? 'th' : 'td';
    const align = flags.align ? ` align="${flags.align}"` : '';
    return `<${tag} dir="auto"${align}>${content}</${tag}>\n`;
  };
  return renderer;
}

// An autolink (a bare address, or one in angle brackets) comes from marked with
// its address escaped; a written [text](address) does not.
function isAutolink(token) {
  return token.type === 'link' && !token.raw.startsWith('[');
}

// A link or image whose address is not allowed is not markdown: it shows as the
// text that was written.
function walkLinks(token) {
  if (isAutolink(token)) token.href = unescapeEntities(token.href);
  if ((token.type === 'link' || token.type === 'image') && !isSafeUrl(token.href)) {
    token.type = 'text';
    token.text = esc(token.raw);
  }
}

// What the sanitiser lets through besides its defaults: links open a new tab.
const PURIFY_OPTIONS = { ADD_ATTR: ['target'] };

// marked takes a fence that is never closed as a code block to the end of its
// text only when that text ends with a line break, which the text of a list item
// or a quote never does. Its fence rule is given that line break here: a code
// block still open (an answer still streaming, or one cut short) is shown as a
// code block wherever it stands, not as text with its fence.
function pageTokenizer() {
  const tokenizer = new markedLib.Tokenizer();
  const fences = tokenizer.fences;
  tokenizer.fences = function openFenceToTheEnd(src) {
    if (src.endsWith('\n')) return fences.call(this, src);
    const token = fences.call(this, src + '\n');
    if (token && token.raw.length > src.length) token.raw = src;
    return token;
  };
  return tokenizer;
}

// The options of one parse or lex: the lexer keeps its own objects in them, so
// each call has its own.
function markedOptions(extra) {
  return Object.assign({}, markedLib.defaults, {
    gfm: true,
    breaks: true, // a line break in a message is one on the screen
    headerIds: false, // an id from a heading could take one of the page's own
    mangle: false,
    tokenizer: pageTokenizer(),
  }, extra);
}

// Whether the text lexed so far ends with a blank line (its tail is enough).
function endsWithBlankLine(tail) {
  return /\n[ \t]*\n$/.test(tail);
}

// The position in `text` after its first `lines` line breaks ("\r\n" is one, as
// marked counts it).
function offsetAfterLines(text, lines) {
  const breaks = /\r\n|\r|\n/g;
  for (let seen = 0; seen < lines; seen++) if (!breaks.exec(text)) return text.length;
  return lines ? breaks.lastIndex : 0;
}

// Blocks that a block after a blank line can still join: a list (an item or an
// indented paragraph of the list) and an indented code block.
function canTakeMore(token) {
  return token.type === 'list' || (token.type === 'code' && token.codeBlockStyle === 'indented');
}

// Where the settled part of a streaming `text` ends, searching from `from` (the
// end of the part already settled, or 0): after the last blank line between two
// top-level blocks of marked's lexer that are followed by the open block (the
// last one, which the stream may still change). What the stream adds later
// cannot change the settled blocks (a blank line inside a fence, a list item or
// a quote is the lexer's to judge), so they can be drawn once; the block before
// the open one stays open too when the open one may still become part of it.
function settledLength(text, from) {
  const rest = String(text).slice(from);
  // No blank line, nothing to settle: most frames of a stream end here unlexed.
  if (!/(\r\n?|\n)[ \t]*(\r\n?|\n)/.test(rest)) return from;
  const tokens = markedLib.lexer(rest, markedOptions());
  // A link definition takes its lines out of the blocks and changes links
  // anywhere in the text: nothing more settles while the open part holds one.
  if (tokens.links && Object.keys(tokens.links).length) return from;
  const blocks = tokens.map((token, index) => index).filter((index) => tokens[index].type !== 'space');
  let open = blocks.length ? blocks[blocks.length - 1] : 0;
  if (blocks.length > 1 && canTakeMore(tokens[blocks[blocks.length - 2]])) open = blocks[blocks.length - 2];
  let tail = '';
  let lines = 0;
  let settledLines = -1;
  for (let i = 0; i < open; i++) {
    const piece = tokens[i].raw;
    for (let at = piece.indexOf('\n'); at >= 0; at = piece.indexOf('\n', at + 1)) lines++;
    tail = (tail + piece).slice(-200);
    if (endsWithBlankLine(tail)) settledLines = lines;
  }
  return settledLines < 0 ? from : from + offsetAfterLines(rest, settledLines);
}

function md(text, options) {
  const source = String(text === null || text === undefined ? '' : text);
  if (!source.trim()) return raw('');
  const ctx = { mediaExtra: options && options.mediaExtra, mediaCount: 0 };
  const markup = markedLib.parse(source, markedOptions({ renderer: pageRenderer(ctx), walkTokens: walkLinks }));
  return raw(purifier.sanitize(markup, PURIFY_OPTIONS));
}

return { md, settledLength };
})();
