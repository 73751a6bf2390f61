// Markdown of chat messages: md(text, options) returns Markup. The text is parsed
// by the embedded marked library (GitHub-flavoured: nested lists, tables,
// autolinks) with the page's own renderer for what the page draws itself (code
// blocks with their Copy button, media embeds, links that open a new tab, tables
// that scroll, blocks that take the direction of their own text), and the result
// is sanitised by the embedded DOMPurify before it reaches the page. HTML written
// in the text is not markdown: it shows as text. liveMarkdown() draws a growing
// text (a streamed answer) as md() draws it whole, without drawing again the
// blocks that cannot change any more.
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

// The page's own elements in a message (the Copy button of a code box, the box
// of a task item, a media embed with what mediaExtra adds to it) are the
// renderer's: they stand in the markup as marks that the sanitiser keeps, and
// take their place after it. The sanitiser then lets no form control and no
// media element through, whatever a text manages to put into the markup. The
// marks carry a token of this page's life, which no text can know.
const OWN_TOKEN = (() => {
  const bytes = new Uint32Array(2);
  if (globalThis.crypto && globalThis.crypto.getRandomValues) globalThis.crypto.getRandomValues(bytes);
  else bytes.forEach((_, i) => { bytes[i] = Math.floor(Math.random() * 4294967296); });
  return [...bytes].map((n) => n.toString(36)).join('');
})();
const OWN_MARK = new RegExp(`<span data-md-own="${OWN_TOKEN}-(\\d+)"></span>`, 'g');

function ownElement(ctx, markup) {
  ctx.own.push(markup);
  return `<span data-md-own="${OWN_TOKEN}-${ctx.own.length - 1}"></span>`;
}

function withOwnElements(markup, ctx) {
  return markup.replace(OWN_MARK, (mark, index) => ctx.own[Number(index)] || '');
}

// A long block is drawn in runs of this many lines, each an inline block of its
// own (chat.css): the browser lays out again only the run a streamed line goes
// into, not the whole block, and a selection or a copy across runs reads the
// text as written (an inline block adds no line break of its own). A block of
// fewer lines is drawn as one.
const RUN_LINES = 64;
const RUN_OPEN = '<span class="md-run">';

// The markup of the runs of a block of `count` lines, line(i) the markup of the
// i-th with its line break: empty when the block is drawn as one. `from` leaves
// out the runs before it.
function runMarkups(count, line, from) {
  if (count <= RUN_LINES) return [];
  const runs = [];
  for (let start = (from || 0) * RUN_LINES; start < count; start += RUN_LINES) {
    let markup = '';
    for (let i = start; i < Math.min(count, start + RUN_LINES); i++) markup += line(i);
    runs.push(markup);
  }
  return runs;
}

const inRuns = (runs) => runs.map((run) => RUN_OPEN + run + '</span>').join('');

function codeMarkup(code) {
  const lines = code.split('\n');
  const runs = runMarkups(lines.length, (i) => esc(lines[i]) + (i + 1 < lines.length ? '\n' : ''));
  return runs.length ? inRuns(runs) : esc(code);
}

// The lines of a paragraph's inline markup (the renderer's or the sanitiser's:
// text escaped, attributes quoted, no void element but <br>), each up to and
// with a <br> that stands in the paragraph itself, not in an element of it.
function markupLines(markup) {
  const lines = [];
  const tag = /<(\/?)([a-zA-Z][\w-]*)(?:[^>"']|"[^"]*"|'[^']*')*>/g;
  let depth = 0;
  let from = 0;
  for (let m = tag.exec(markup); m; m = tag.exec(markup)) {
    if (m[2].toLowerCase() === 'br') {
      if (!depth) {
        lines.push(markup.slice(from, m.index + m[0].length));
        from = m.index + m[0].length;
      }
    } else depth += m[1] ? -1 : 1;
  }
  if (from < markup.length) lines.push(markup.slice(from));
  return lines;
}

// A paragraph's markup, in runs when it is long. One with a media embed is drawn
// as one: the embed is a block, which would end the paragraph inside a run.
function paragraphMarkup(markup) {
  if (markup.includes('data-md-own=')) return markup;
  const lines = markupLines(markup);
  const runs = runMarkups(lines.length, (i) => lines[i]);
  return runs.length ? inRuns(runs) : markup;
}

function codeBox(code, lang, ctx) {
  const copy = ownElement(ctx, '<button class="code-copy" data-click="copy-code">Copy</button>');
  return `<div class="code-box"><div class="code-head"><span>${esc(lang || 'code')}</span>${copy}</div>` +
    `<pre><code>${codeMarkup(code)}</code></pre></div>`;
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

// The paragraphs of a list item go with the item, whose direction (and with it
// the side of its marker) comes from its text: an element with a direction of
// its own would not count towards the item's. (Only the renderer writes this
// tag: the text's own markup is escaped.)
function ownParagraphs(markup) {
  return markup.replace(/<p dir="auto">/g, '<p>');
}

// A quote takes the direction of its first paragraph (its bar stands on that
// side); each later paragraph keeps its own, as it may be written in another.
function ownFirstParagraph(markup) {
  return markup.replace('<p dir="auto">', '<p>');
}

// Letters of the scripts written right to left.
const RTL_LETTER = /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}]/u;

// The direction of a text from its first letter, as dir="auto" takes it: "auto"
// when it has none.
function directionOfText(text) {
  const letter = /\p{L}/u.exec(text);
  if (!letter) return 'auto';
  return RTL_LETTER.test(letter[0]) ? 'rtl' : 'ltr';
}

// The direction of a list from the text of its items. dir="auto" on the list
// would not do: each item has a direction of its own (an Arabic item in an
// English list reads right to left), and the browser's auto-direction skips
// elements that have one, so it would find no text. (Markup here is the
// renderer's: its text escaped, no entity other than those of esc.)
function directionOfMarkup(markup) {
  return directionOfText(markup.replace(/<[^>]*>/g, ' ').replace(/&[#\w]+;/g, ' '));
}

// The renderer of one md() call (it counts the media embeds of its text).
function pageRenderer(ctx) {
  const renderer = new markedLib.Renderer();
  renderer.html = (text) => esc(text);
  renderer.code = (code, info) => codeBox(code, String(info || '').trim().split(/\s+/)[0], ctx);
  renderer.checkbox = (checked) => ownElement(ctx, `<input ${checked ? 'checked="" ' : ''}disabled="" type="checkbox">`) + ' ';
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
    return ownElement(ctx, mdMediaEmbed(alt, href, extra));
  };
  renderer.table = (header, body) =>
    `<div class="md-table"><table><thead>${header}</thead><tbody>${body}</tbody></table></div>`;
  // Each block takes the direction of its own text: an Arabic paragraph in an
  // English answer reads right to left, and the English around it does not.
  renderer.paragraph = (text) => `<p dir="auto">${paragraphMarkup(text)}</p>\n`;
  renderer.heading = (text, level) => `<h${level} dir="auto">${text}</h${level}>\n`;
  renderer.listitem = (text) => `<li dir="auto">${ownParagraphs(text)}</li>\n`;
  renderer.blockquote = (quote) => `<blockquote dir="auto">\n${ownFirstParagraph(quote)}</blockquote>\n`;
  renderer.list = (body, ordered, start) => {
    const tag = ordered ? 'ol' : 'ul';
    const from = ordered && start !== 1 ? ` start="${start}"` : '';
    return `<${tag} dir="${directionOfMarkup(withOwnElements(body, ctx))}"${from}>\n${body}</${tag}>\n`;
  };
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
// What it keeps out: form controls (a form drawn in a message could post to the
// page's own API) and media elements (a text's image would be fetched at once);
// the page's own ones go in after it.
const PURIFY_OPTIONS = {
  ADD_ATTR: ['target'],
  FORBID_TAGS: ['form', 'input', 'button', 'select', 'option', 'optgroup', 'textarea', 'datalist', 'fieldset',
    'legend', 'label', 'output', 'img', 'video', 'audio', 'source', 'track', 'picture'],
};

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
  // HTML in a message is shown as text, so it changes nothing after it: marked
  // would take the text after a "<code>", "<pre>", "<kbd>" or "<script>" as
  // markup, and after an "<a ...>" make no bare address a link.
  const tag = tokenizer.tag;
  tokenizer.tag = function tagAsText(src) {
    const state = this.lexer.state;
    const { inLink, inRawBlock } = state;
    const token = tag.call(this, src);
    Object.assign(state, { inLink, inRawBlock });
    return token;
  };
  // A heading underlined with "=" or "-" is a paragraph's text: a line that
  // would end a paragraph (a list's first item, a fence, a quote, a table)
  // ends it, and the underline after it is no heading's.
  const lheading = tokenizer.lheading;
  tokenizer.lheading = function headingOfOneParagraph(src) {
    const cap = this.rules.block.lheading.exec(src);
    const paragraph = cap && this.rules.block.paragraph.exec(cap[1]);
    return paragraph && paragraph[1].replace(/\n$/, '') === cap[1] ? lheading.call(this, src) : undefined;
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

// --- Lexing and drawing ----------------------------------------------------

// Lexes `source` as marked does, with `links` (the definitions of the text
// before it) known from the start, as they are when the whole text is lexed.
// With `steps`, notes each step of the lexer's top level: how many blocks it had
// then, where in the lexer's form of the text (`form`: "\n" breaks, leading tabs
// as spaces) the step began, and the definitions known by then.
function lexMarkdown(source, links, steps) {
  const extra = {};
  let form = null;
  if (steps) {
    let known = null;
    extra.extensions = { block: [function noteStep(src, tokens) {
      if (tokens !== this.lexer.tokens) return undefined;
      if (form === null) form = src;
      const defined = this.lexer.tokens.links;
      if (!known || Object.keys(defined).length !== Object.keys(known).length) known = Object.assign(Object.create(null), defined);
      steps.push({ count: tokens.length, at: form.length - src.length, links: known });
      return undefined;
    }] };
  }
  const lexer = new markedLib.Lexer(markedOptions(extra));
  if (links) Object.assign(lexer.tokens.links, links);
  const tokens = lexer.lex(source);
  markedLib.walkTokens(tokens, walkLinks);
  return { tokens, form: form === null ? '' : form };
}

// The sanitised markup of tokens drawn by `parse` (marked's parse of blocks or
// of inline tokens); ctx counts their media embeds.
function sanitisedMarkup(parse, tokens, ctx) {
  ctx.own = [];
  const markup = parse(tokens, markedOptions({ renderer: pageRenderer(ctx) }));
  return withOwnElements(purifier.sanitize(markup, PURIFY_OPTIONS), ctx);
}

// The sanitised markup of lexed blocks.
function markupOf(tokens, ctx) {
  return sanitisedMarkup(markedLib.Parser.parse, tokens, ctx);
}

function md(text, options) {
  const source = String(text === null || text === undefined ? '' : text);
  if (!source.trim()) return raw('');
  const ctx = { mediaExtra: options && options.mediaExtra, mediaCount: 0 };
  return raw(markupOf(lexMarkdown(source).tokens, ctx));
}

// The position in `text` after its first `lines` line breaks ("\r\n" is one, as
// marked counts it).
function offsetAfterLines(text, lines) {
  const breaks = /\r\n|\r|\n/g;
  for (let seen = 0; seen < lines; seen++) if (!breaks.exec(text)) return text.length;
  return lines ? breaks.lastIndex : 0;
}

// The position in `text` of position `at` of its lexer form, or -1 where the two
// differ within the line (tabs the lexer took as spaces).
function sourceOffset(text, form, at) {
  let lines = 0;
  for (let i = form.indexOf('\n'); i >= 0 && i < at; i = form.indexOf('\n', i + 1)) lines++;
  const lineStart = offsetAfterLines(text, lines);
  const column = at - (form.lastIndexOf('\n', at - 1) + 1);
  if (!column) return lineStart;
  return /^[^\t\r\n]*$/.test(text.slice(lineStart, lineStart + column)) ? lineStart + column : -1;
}

// A fenced code block (marked gives an indented one a style of its own).
function isFence(token) {
  return Boolean(token) && token.type === 'code' && token.codeBlockStyle !== 'indented';
}

// Blocks that a block after a blank line can still join: a list (an item or an
// indented paragraph of the list) and an indented code block. A fence or a table
// joins neither: its first line cannot be an item's or a code block's.
function canTakeMore(token, next) {
  if (isFence(next) || next.type === 'table') return false;
  return token.type === 'list' || (token.type === 'code' && token.codeBlockStyle === 'indented');
}

// The index of the last block that is not blank space; -1 when there is none.
function lastBlock(tokens) {
  for (let i = tokens.length - 1; i >= 0; i--) if (tokens[i].type !== 'space') return i;
  return -1;
}

// The block that the stream may still change: the last one, or the one before
// it when that can take the last one in. tokens.length when there is none.
function openBlock(tokens) {
  const blocks = tokens.map((token, index) => index).filter((index) => tokens[index].type !== 'space');
  if (!blocks.length) return tokens.length;
  const last = blocks[blocks.length - 1];
  const before = blocks.length > 1 ? tokens[blocks[blocks.length - 2]] : null;
  return before && canTakeMore(before, tokens[last]) ? blocks[blocks.length - 2] : last;
}

// The last step of the lexer before block `open` that follows an empty line:
// what comes after it cannot change the blocks before it (a blank line inside a
// fence, a list item or a quote is no step of the top level), apart from the
// definitions, which the drawing follows. A line of spaces is not taken for
// empty: a setext heading's text runs over it.
function settleStep(steps, form, open) {
  let found = null;
  for (const step of steps) {
    if (step.count > open) break;
    if (step.at > 1 && form.charCodeAt(step.at - 1) === 10 && form.charCodeAt(step.at - 2) === 10) found = step;
  }
  return found;
}

// The first step at which the lexer had more than `count` blocks: where block
// `count` ends.
function stepAfter(steps, count) {
  return steps.find((step) => step.count > count) || null;
}

// Whether the blocks before block `index` stay as they are whatever follows,
// blank line or not, once that block has begun for good. Not so after a
// paragraph: marked reads a paragraph and every line after it up to a line of
// "-" or "=" as one setext heading, whatever those lines hold (a list, a
// fence, a table), until an empty line.
function endsBlocksBefore(tokens, index) {
  return tokens.slice(0, index).every((t) => t.type !== 'paragraph');
}

// The step after the last fence that text follows: such a fence is closed (one
// still open runs to the end of the text) and its closing line complete, so
// neither it nor the blocks before it can change any more, blank line or not
// (unless a paragraph comes before it).
function closedFenceStep(tokens, steps) {
  for (let i = lastBlock(tokens); i >= 0; i--) {
    if (isFence(tokens[i])) return endsBlocksBefore(tokens, i) ? stepAfter(steps, i) : null;
  }
  return null;
}

// The step that began block `index`.
function stepOf(steps, index) {
  let found = null;
  for (const step of steps) {
    if (step.count > index) break;
    if (step.count === index) found = step;
  }
  return found;
}

// Some of the items of a list, drawn as the whole list draws them: tight or
// loose as the whole list is (a piece of the list lexed alone may look either).
function listOf(list, items, loose) {
  return Object.assign({}, list, { items, loose });
}

// Whether an item that another one follows makes its list loose, as marked
// decides it: a blank line at its end, or blank lines between all its blocks.
function itemMakesLoose(item) {
  if (/\n *\n *$/.test(item.raw)) return true;
  const spacers = item.tokens.filter((t) => t.type === 'space');
  return spacers.length > 0 && spacers.every((t) => (t.raw.match(/\n/g) || []).length > 1);
}

// The items of a list from item `first` on that the stream can no longer change
// (all but its last), as their count and where they end in the form (`at`:
// where item `first` begins); null when there are none. Their content is
// settled; whether the list is tight or loose is not (the last item decides it
// too), and the drawing follows it. A definition in an item must reach the
// text before it, so such items wait for the whole list.
function settledItems(list, form, at, first, linksBefore, linksAfter) {
  if (list.items.length < first + 2) return null;
  if (linksAfter && Object.keys(linksAfter).length !== Object.keys(linksBefore).length) return null;
  let end = at;
  for (let i = first; i < list.items.length - 1; i++) {
    const itemRaw = list.items[i].raw;
    if (!form.startsWith(itemRaw, end)) return null;
    end += itemRaw.length;
  }
  if (form.charCodeAt(end - 1) !== 10) return null;
  return { count: list.items.length - 1 - first, end };
}

// The text after the last reference label, lower-cased with its white space as
// single spaces, as marked matches labels: whether a part draws a definition.
function labelText(text) {
  return text.includes('[') ? text.toLowerCase().replace(/\s+/g, ' ') : '';
}

// The definitions among `links` whose labels `label` (a labelText) names, as one
// text: a part is drawn again when this changes.
function linksNamed(label, links) {
  if (!label) return '';
  return Object.keys(links).filter((tag) => label.includes('[' + tag + ']'))
    .map((tag) => tag + '\u0000' + links[tag].href + '\u0000' + (links[tag].title || '')).join('\u0001');
}

function nodesOf(markup) {
  const box = document.createElement('template');
  box.innerHTML = markup;
  return [...box.content.childNodes];
}

// The number of line breaks of a text, as marked counts them.
function lineBreaks(text) {
  return (text.match(/\r\n|\r|\n/g) || []).length;
}

// Where in `text` (complete lines) the first line for which `ends(lines so
// far)` holds begins, and the length of the line break before it; null when
// there is none.
function firstLineWhere(text, ends) {
  const breaks = /\r\n|\r|\n/g;
  let start = 0;
  let before = 0;
  for (let m = breaks.exec(text); m; m = breaks.exec(text)) {
    const next = m.index + m[0].length;
    if (ends(text.slice(0, next), text.slice(start, next))) return { start, before };
    start = next;
    before = m[0].length;
  }
  return null;
}

// A fenced code block or a table at the end of a streamed text, drawn as it
// grows: its first lines (`lead`: the fence's opening line, the table's heading
// and rule) are drawn once, each later complete line is drawn alone (lexed after
// the lead, as the whole block lexes it) and added, and only the line still
// being written is drawn on every update. `add(lines)` answers how much of the
// lines belongs to the block (where it ends, at the end of a line, before its
// break: the fence's closing line, the table's last row), `tail(line)` whether
// the line being written does; null and false when the text stopped being read
// as that block: it is then drawn whole.
function fenceGrowth(lead, nodes) {
  const code = nodes.map((node) => (node.nodeType === 1 ? node.querySelector('pre > code') : null)).find(Boolean);
  if (!code) return null;
  const settled = []; // the complete lines of code
  let open = []; // the lines of the line being written (none, or one)
  const runs = new RunsView(code, 'text');
  const show = () => {
    const count = settled.length + open.length;
    const line = (i) => (i < settled.length ? settled[i] : open[i - settled.length]) + (i + 1 < count ? '\n' : '');
    runs.show(count, line, settled.length);
  };
  // The code of `text` (complete lines) after the opening line, or null when
  // the text closes the fence: a line after it would then be no code.
  const codeOf = (text) => {
    const { tokens } = lexMarkdown(lead + text + 'x');
    if (tokens.length !== 1 || !isFence(tokens[0]) || !tokens[0].text.endsWith('\nx')) return null;
    return tokens[0].text.slice(0, -2);
  };
  const append = (added) => {
    for (const line of added.split('\n')) settled.push(line);
  };
  return {
    media: 0,
    add(text) {
      const added = codeOf(text);
      if (added !== null) {
        append(added);
        return text.length;
      }
      const closing = firstLineWhere(text, (through) => codeOf(through) === null);
      if (!closing) return null;
      if (closing.start) append(codeOf(text.slice(0, closing.start)));
      open = [];
      show();
      return text.slice(closing.start).search(/\r|\n/) + closing.start;
    },
    tail(text) {
      // A line that closes the fence shows nothing (while it is the last, it
      // may still become a line of code).
      const added = text ? codeOf(text + '\n') : null;
      open = added === null ? [] : added.split('\n');
      show();
      return true;
    },
    openMedia: () => 0,
  };
}

// The lines of a growing block in its element (`kind` "text" for the text of
// code, "html" for a paragraph's markup), in runs as md() draws them: the runs
// whose lines are all settled, with a settled line after them, never change
// and are left alone; only the last runs are written again.
class RunsView {
  constructor(parent, kind) {
    this.parent = parent;
    this.kind = kind;
    this.whole = []; // the nodes of a block drawn as one
    this.runs = []; // [{ el, markup }]
    this.sealed = 0; // runs that no later line changes
  }

  write(parent, markup, before) {
    if (this.kind === 'text') {
      const node = document.createTextNode(markup);
      parent.insertBefore(node, before);
      return [node];
    }
    const nodes = nodesOf(markup);
    for (const node of nodes) parent.insertBefore(node, before);
    return nodes;
  }

  // Shows `count` lines, line(i) the markup of the i-th with its line break;
  // the first `settled` lines stay as they are.
  show(count, line, settled) {
    const markups = runMarkups(count, line, this.sealed);
    for (const node of this.whole) node.remove();
    this.whole = [];
    if (!markups.length) {
      for (const run of this.runs) run.el.remove();
      this.runs = [];
      let markup = '';
      for (let i = 0; i < count; i++) markup += line(i);
      this.whole = this.write(this.parent, markup, null);
      return;
    }
    for (const run of this.runs.splice(this.sealed + markups.length)) run.el.remove();
    markups.forEach((markup, k) => {
      const at = this.sealed + k;
      if (this.runs[at] && this.runs[at].markup === markup) return;
      const el = document.createElement('span');
      el.className = 'md-run';
      this.write(el, markup, null);
      if (this.runs[at]) this.runs[at].el.replaceWith(el);
      else this.parent.appendChild(el);
      this.runs[at] = { el, markup };
    });
    while ((this.sealed + 1) * RUN_LINES < settled) this.sealed++;
  }
}

function tableGrowth(lead, nodes, links, ctxFrom) {
  const body = nodes.map((node) => (node.nodeType === 1 ? node.querySelector('table > tbody') : null)).find(Boolean);
  if (!body) return null;
  let tail = [];
  let tailMedia = 0;
  // The rows of `text` (complete lines, or one line being written) drawn as the
  // table draws them, or null when a line of it is no row of the table.
  const rowsOf = (text, rows, ctx) => {
    const { tokens } = lexMarkdown(lead + text, links);
    if (tokens.length !== 1 || tokens[0].type !== 'table' || tokens[0].rows.length !== rows) return null;
    const table = nodesOf(markupOf(tokens, ctx)).map((node) => (node.nodeType === 1 ? node.querySelector('table > tbody') : null)).find(Boolean);
    return table ? [...table.childNodes] : null;
  };
  const growth = {
    media: 0,
    add(text) {
      const adding = (lines) => {
        const ctx = ctxFrom(growth.media);
        const rows = rowsOf(lines, lineBreaks(lines), ctx);
        if (!rows) return false;
        for (const row of rows) body.insertBefore(row, tail[0] || null);
        growth.media += ctx.mediaCount;
        return true;
      };
      if (adding(text)) return text.length;
      // A line that is no row ends the table (a blank line, a block's start).
      const end = firstLineWhere(text, (through, line) => !rowsOf(line, 1, ctxFrom(0)));
      if (!end || (end.start && !adding(text.slice(0, end.start)))) return null;
      growth.tail('');
      return end.start - end.before;
    },
    tail(text) {
      for (const node of tail) node.remove();
      tail = [];
      tailMedia = 0;
      if (!text.trim()) return true; // white space alone is no row yet
      const ctx = ctxFrom(growth.media);
      const rows = rowsOf(text, 1, ctx);
      if (!rows) return false;
      tail = rows;
      tailMedia = ctx.mediaCount;
      for (const row of rows) body.appendChild(row);
      return true;
    },
    openMedia: () => tailMedia,
  };
  return growth;
}

// The sanitised markup of inline tokens.
function inlineMarkupOf(tokens, ctx) {
  return sanitisedMarkup(markedLib.Parser.parseInline, tokens, ctx);
}

// A lexer that knows the definitions `links`.
function lexerWith(links) {
  const lexer = new markedLib.Lexer(markedOptions({}));
  Object.assign(lexer.tokens.links, links);
  return lexer;
}

// The inline tokens of a piece of a paragraph's text, as lex() leaves them.
function inlineTokensOf(text, links) {
  const tokens = lexerWith(links).inlineTokens(text, []);
  markedLib.walkTokens(tokens, walkLinks);
  return tokens;
}

// The paragraph whose text grows at the end of a text (`blocks`, its blocks read
// from the growing block's start): the block itself, or the one paragraph of a
// quote. Null when the blocks are not (any more) that one block.
function growingParagraph(blocks, kind) {
  const shown = blocks.filter((t) => t.type !== 'space');
  if (shown.length !== 1) return null;
  const block = shown[0];
  if (kind === 'paragraph') return block.type === 'paragraph' ? block : null;
  if (block.type !== 'blockquote') return null;
  const inner = block.tokens.filter((t) => t.type !== 'space');
  return inner.length === 1 && inner[0].type === 'paragraph' ? inner[0] : null;
}

// Characters of a line's plain text that may begin something a later line ends
// (emphasis, code, a link, an HTML tag): a "_" inside a word begins nothing.
const OPENS_ACROSS_LINES = /[*_~`[\]<]/;
const INNER_UNDERSCORE = /(?<=[\p{L}\p{N}])_+(?=[\p{L}\p{N}])/gu;

// Whether a line of a paragraph, read alone as `tokens`, is read the same way
// whatever lines follow it: nothing in it is left open, and it draws no media
// embed (which the page's paragraph does not hold: the browser ends it there).
function lineStandsAlone(tokens) {
  let media = false;
  markedLib.walkTokens(tokens, (t) => { if (t.type === 'image') media = true; });
  if (media) return false;
  return tokens.every((t) => t.type !== 'text' || !OPENS_ACROSS_LINES.test(t.raw.replace(INNER_UNDERSCORE, '')));
}

// Draws a growing text into `element` as md() draws the whole text, doing for
// each new piece of the text only the work of its last, open blocks: blocks
// that the rest of a stream can no longer change are drawn once, and so are the
// items of a list, which go into the one list element the whole text draws
// (drawn again, once, when the list turns from tight to loose or back); a fence
// or a table at the end grows by its lines, and so does a paragraph or a quote
// of one paragraph, by the lines that no later line can change. A definition
// that arrives later draws again the parts that use it. update(text, mediaExtra)
// draws the text now (mediaExtra(i) may add markup to its i-th media embed);
// media() tells how many embeds it drew.
function liveMarkdown(element) {
  const live = {
    done: 0, // the text up to here is drawn in `parts`
    links: Object.create(null), // the definitions of that text
    seen: '', // the definitions the parts were last checked against
    parts: [], // { text, nodes, media, label, named, items } in text order
    list: null, // the open list: { el, start, end, count (of settled items), parts, open, loose, fixedLoose, dir }
    grow: null, // the growing block at the end: { start, scanned, nodes, growth }
    para: null, // the growing paragraph or quote at the end: { kind, nodes, p, settled, label, named, lines, view }
    open: [], // the nodes of the open blocks
    openText: null,
    openMedia: 0,
    extra: null,
  };

  const mediaOf = (parts) => parts.reduce((n, part) => n + part.media, 0);
  const settledMedia = () => mediaOf(live.parts) + (live.list ? mediaOf(live.list.parts) : 0) + (live.grow ? live.grow.growth.media : 0);
  const ctxAt = (start) => ({ mediaExtra: live.extra ? (i) => live.extra(start + i) : null, mediaCount: 0 });

  function insert(nodes, parent, before) {
    for (const node of nodes) parent.insertBefore(node, before);
  }

  function remove(nodes) {
    for (const node of nodes) node.remove();
  }

  // The nodes of a list's items: its children after the list's own first line break.
  function itemNodes(markup) {
    const list = nodesOf(markup).find((node) => node.nodeType === 1);
    return list ? [...list.childNodes].slice(1) : [];
  }

  // Which items of the open list a part holds: the index of its first, and the
  // lexer's text of them all.
  const itemsFrom = (first, items) => ({ first, raw: items.map((item) => item.raw).join('') });

  // A settled part, with the definitions it was drawn with (`links`).
  function keepPart(text, nodes, media, items, links) {
    const part = { text, nodes, media, items, label: labelText(text), named: '' };
    part.named = linksNamed(part.label, links);
    return part;
  }

  // The settled items of the open list (a part's `items`: { first, raw }) as the
  // whole list reads them now, from `text` (the whole text) and `links`; null
  // when it reads them otherwise. An item lexed alone may be read another way
  // (its last line is no longer followed by the next item).
  function listItemsOf(text, links) {
    let list;
    return (items) => {
      if (list === undefined) {
        const token = lexMarkdown(text.slice(live.list.start), links).tokens[0];
        list = token && token.type === 'list' ? token : null;
      }
      let raw = '';
      const found = [];
      for (let i = items.first; list && i < list.items.length && raw.length < items.raw.length; i++) {
        found.push(list.items[i]);
        raw += list.items[i].raw;
      }
      return raw === items.raw ? listOf(list, found, live.list.loose) : null;
    };
  }

  // Draws a part again in place, from its text and the definitions `links`; the
  // items of the open list from the whole list (`itemsOf`), as tight or loose as
  // the list is now.
  function redrawPart(part, parent, links, ctx, itemsOf) {
    const listed = part.items && itemsOf ? itemsOf(part.items) : null;
    const { tokens } = listed ? { tokens: [listed] } : lexMarkdown(part.text, links);
    if (part.items) tokens.forEach((t) => { if (t.type === 'list') t.loose = live.list.loose; });
    const markup = markupOf(tokens, ctx);
    const nodes = part.items ? itemNodes(markup) : nodesOf(markup);
    if (part.items && !nodes.length) return false;
    insert(nodes, parent, part.nodes[0]);
    remove(part.nodes);
    if (part.list) part.list.el = nodes.find((n) => n.nodeType === 1) || part.list.el;
    Object.assign(part, { nodes, media: ctx.mediaCount, named: linksNamed(part.label, links) });
    return true;
  }

  // Draws again, in place, the parts whose definitions changed, and the parts
  // after one whose count of media embeds changed with it; with `relaid`, all
  // items of the open list (it turned tight or loose).
  function redrawParts(links, relaid, text) {
    let media = 0;
    let shifted = false;
    const itemsOf = live.list ? listItemsOf(text, links) : null;
    const redraw = (part, parent, always) => {
      // A part that draws nothing (a definition) has no place to draw again.
      if (part.nodes.length && (always || shifted || linksNamed(part.label, links) !== part.named)) {
        const before = part.media;
        const ctx = ctxAt(media);
        if (redrawPart(part, parent, links, ctx, itemsOf)) shifted = shifted || ctx.mediaCount !== before;
      }
      media += part.media;
    };
    for (const part of live.parts) redraw(part, element, false);
    if (live.list) for (const part of live.list.parts) redraw(part, live.list.el, relaid);
    return shifted;
  }

  function settleBlocks(tokens, count, text, links) {
    const ctx = ctxAt(settledMedia());
    const nodes = nodesOf(markupOf(tokens.slice(0, count), ctx));
    insert(nodes, element, live.open[0] || null);
    live.parts.push(keepPart(text, nodes, ctx.mediaCount, false, links));
  }

  // The list's direction comes from its first letter: while its settled items
  // have none, the open items decide it, as they do for md() of the text so far.
  function followListDirection(items) {
    const list = live.list;
    if (list.dir !== 'auto') return;
    const dir = directionOfText(items.map((node) => node.textContent).join(' '));
    if (list.el.getAttribute('dir') !== dir) list.el.setAttribute('dir', dir);
  }

  // A list whose first items are settled: its element stands after the settled
  // blocks, its open items at its end.
  function startList(token, items, text, start, links) {
    const ctx = ctxAt(settledMedia());
    const settled = token.items.slice(0, items.count);
    const nodes = nodesOf(markupOf([listOf(token, settled, token.loose)], ctx));
    const el = nodes.find((node) => node.nodeType === 1);
    if (!el) return false;
    insert(nodes, element, live.open[0] || null);
    const part = keepPart(text, [...el.childNodes].slice(1), ctx.mediaCount, itemsFrom(0, settled), links);
    live.list = { el, start, end: start, count: settled.length, linksBefore: live.links, extraNodes: nodes.filter((n) => n !== el), parts: [part], open: [],
      loose: token.loose, fixedLoose: settled.some(itemMakesLoose), dir: el.getAttribute('dir') };
    return true;
  }

  // Items `first` to `first + count` of a list token join the open list.
  function addItems(token, first, count, text, links) {
    const list = live.list;
    const ctx = ctxAt(settledMedia());
    const items = token.items.slice(first, first + count);
    const nodes = itemNodes(markupOf([listOf(token, items, list.loose)], ctx));
    insert(nodes, list.el, list.open[0] || null);
    list.parts.push(keepPart(text, nodes, ctx.mediaCount, itemsFrom(list.count, items), links));
    list.count += items.length;
    list.last = token.items[first + count - 1].raw;
    list.fixedLoose = list.fixedLoose || items.some(itemMakesLoose);
    if (list.dir === 'auto') {
      list.dir = directionOfText(nodes.map((node) => node.textContent).join(' '));
      list.el.setAttribute('dir', list.dir);
    }
  }

  // The open list is whole: it becomes one settled part (drawn again whole when
  // a definition it uses changes).
  function closeList(text, links) {
    const list = live.list;
    remove(list.open);
    const nodes = [list.el, ...list.extraNodes];
    const media = mediaOf(list.parts);
    live.list = null;
    live.parts.push(Object.assign(keepPart(text, nodes, media, false, links), { list: { el: list.el } }));
  }

  function dropList() {
    const list = live.list;
    remove(list.open);
    remove([list.el, ...list.extraNodes]);
    live.links = list.linksBefore;
    live.list = null;
  }

  function drawOpen(tokens, from, listToken) {
    remove(live.open);
    if (live.list) remove(live.list.open);
    const ctx = ctxAt(settledMedia());
    if (live.list) {
      live.list.open = listToken ? itemNodes(markupOf([listToken], ctx)) : [];
      insert(live.list.open, live.list.el, null);
      followListDirection(live.list.open);
    }
    live.open = nodesOf(markupOf(tokens.slice(from), ctx));
    insert(live.open, element, null);
    live.openMedia = ctx.mediaCount;
  }

  // The open list's pass: its items that can no longer change join it; once the
  // list has ended it is settled whole. The rest is lexed after the list's last
  // settled item, so that it is read as the list's continuation (an empty item
  // "- " alone would be a paragraph). Whether the list is loose is the settled
  // items' say and the rest's: when that changes, the settled items are drawn
  // again. True when something settled.
  function listPass(text, from) {
    const rest = text.slice(from);
    const list = live.list;
    const steps = [];
    const { tokens, form } = lexMarkdown(list.last + rest, live.links, steps);
    const known = tokens.links;
    checkLinks(known, text);
    const token = tokens[0];
    const lead = token && token.type === 'list' && token.items.length > 1 ? token.items[0].raw.length : -1;
    const restForm = form.slice(lead);
    if (lead < 0 || form.slice(0, lead) !== list.last) {
      // Not read as the list it was (no such case is known): drawn again from
      // its start, without an open list for the rest of this update.
      dropList();
      live.held = true;
      return true;
    }
    const loose = list.fixedLoose || token.loose;
    if (loose !== list.loose) {
      list.loose = loose;
      redrawParts(known, true, text);
    }
    const after = stepAfter(steps, 0);
    if (openBlock(tokens) > 0 && after) {
      const end = sourceOffset(rest, restForm, after.at - lead);
      if (end > 0) {
        addItems(token, 1, token.items.length - 1, rest.slice(0, end), known);
        closeList(text.slice(list.start, from + end), known);
        live.done = from + end;
        live.links = after.links;
        return true;
      }
    }
    const items = settledItems(token, form, lead, 1, live.links, after ? after.links : known);
    const end = items ? sourceOffset(rest, restForm, items.end - lead) : -1;
    if (items && end > 0 && rest.slice(0, end).endsWith(token.items[items.count].raw)) {
      addItems(token, 1, items.count, rest.slice(0, end), known);
      list.end = from + end;
      return true;
    }
    drawOpen(tokens, 1, listOf(token, token.items.slice(1), loose));
    return false;
  }

  // The blocks before block `index` of `tokens` (lexed from `rest`), which
  // begins to grow at `start`: they settle when that block ends them (after a
  // paragraph it does not). Null when there are none, else whether they settled.
  function settleBlocksBefore(tokens, index, rest, start, begun, known) {
    if (!tokens.slice(0, index).some((t) => t.type !== 'space')) return null;
    if (!endsBlocksBefore(tokens, index)) return false;
    settleBlocks(tokens, index, rest.slice(0, start), known);
    live.done += start;
    live.links = begun.links;
    return true;
  }

  // A fence or a table that is the last block of `tokens` (lexed from `rest`,
  // which starts at live.done) and whose first lines are complete starts to
  // grow; the blocks before it settle first (it ends them; after a paragraph
  // it does not grow). True when either happened.
  function startGrowth(tokens, steps, rest, form, known) {
    const index = tokens.length - 1;
    const token = tokens[index];
    if (live.held || !token || !(isFence(token) || token.type === 'table')) return false;
    const begun = stepOf(steps, index);
    const start = begun ? sourceOffset(rest, form, begun.at) : -1;
    if (start < 0) return false;
    const leadLines = isFence(token) ? 1 : 2;
    let leadEnd = start;
    for (let i = 0; i < leadLines && leadEnd >= 0; i++) leadEnd = rest.indexOf('\n', leadEnd) < 0 ? -1 : rest.indexOf('\n', leadEnd) + 1;
    // A lone "\r" breaks a line for the lexer but not here.
    if (leadEnd < 0 || /\r(?!\n)/.test(rest.slice(start, leadEnd))) return false;
    const settled = settleBlocksBefore(tokens, index, rest, start, begun, known);
    if (settled !== null) return settled;
    const lead = rest.slice(start, leadEnd);
    const from = settledMedia();
    const ctx = ctxAt(from);
    // Definitions before the block (they make no block of their own) are known
    // to it and to the text after it.
    const links = begun.links;
    const leadTokens = lexMarkdown(lead, links).tokens;
    if (leadTokens.length !== 1 || leadTokens[0].type !== token.type) return false;
    const nodes = nodesOf(markupOf(leadTokens, ctx));
    const growth = isFence(token) ? fenceGrowth(lead, nodes) : tableGrowth(lead, nodes, links, (n) => ctxAt(from + n));
    if (!growth) return false;
    live.links = links;
    growth.media += ctx.mediaCount; // the table's heading
    remove(live.open);
    live.open = [];
    live.openMedia = 0;
    insert(nodes, element, null);
    live.grow = { scanned: live.done + leadEnd, nodes, growth };
    return true;
  }

  // The growing block's pass: its new complete lines are added, the line being
  // written drawn again. When the text is no longer read as that block (a
  // fence closed, a table ended), it is let go and the text drawn from its
  // start as the other passes draw it. True then.
  function growPass(text) {
    const grow = live.grow;
    const end = Math.max(grow.scanned, text.lastIndexOf('\n') + 1);
    const taken = end === grow.scanned ? 0 : grow.growth.add(text.slice(grow.scanned, end));
    if (taken !== null && taken < end - grow.scanned) {
      // The block has ended: it is settled as drawn.
      const blockEnd = grow.scanned + taken;
      live.parts.push(keepPart(text.slice(live.done, blockEnd), grow.nodes, grow.growth.media, false, live.links));
      Object.assign(live, { done: blockEnd, grow: null, open: [], openMedia: 0 });
      return true;
    }
    let going = taken !== null;
    if (going) grow.scanned = end;
    going = going && grow.growth.tail(text.slice(end));
    live.openMedia = grow.growth.openMedia();
    if (going) return false;
    remove(grow.nodes);
    live.grow = null;
    live.held = true; // drawn whole for the rest of this update
    return true;
  }

  // A paragraph or a quote of one paragraph that is the last block, after the
  // settled text, starts to grow once it has a complete line; the blocks before
  // it settle first (after a paragraph it does not grow). True when either
  // happened.
  function startParagraph(tokens, steps, rest, form, known) {
    const index = tokens.length - 1;
    const token = tokens[index];
    if (live.held || !token || openBlock(tokens) !== index) return false;
    const kind = token.type === 'blockquote' ? 'quote' : 'paragraph';
    if (!growingParagraph([token], kind) || !/\n[^\n]/.test(token.raw)) return false;
    const begun = stepOf(steps, index);
    const start = begun ? sourceOffset(rest, form, begun.at) : -1;
    if (start < 0) return false;
    const settled = settleBlocksBefore(tokens, index, rest, start, begun, known);
    if (settled !== null) return settled;
    const nodes = nodesOf(kind === 'quote' ? '<blockquote dir="auto">\n<p></p>\n</blockquote>\n' : '<p dir="auto"></p>\n');
    const p = nodes[0].nodeName === 'P' ? nodes[0] : nodes[0].querySelector('p');
    remove(live.open);
    Object.assign(live, { open: [], openMedia: 0 });
    insert(nodes, element, null);
    live.para = { kind, nodes, p, settled: '', label: '', named: '', lines: [], view: new RunsView(p, 'html') };
    return true;
  }

  function dropParagraph() {
    remove(live.para.nodes);
    live.para = null;
    live.held = true; // drawn whole for the rest of this update
    return true;
  }

  // The growing paragraph's pass. Its blocks are read again (a line of "=" or
  // "-" makes it a heading, a table's rule takes its last line, a blank line or
  // another block ends it: it is then let go, and drawn as the other passes
  // draw it), its text is not: its lines that read the same whatever follows
  // are drawn once, each with its line break, and only the lines after them on
  // every update. True when it was let go.
  function paragraphPass(text) {
    const para = live.para;
    const lexer = lexerWith(live.links);
    const blocks = lexer.blockTokens(text.slice(live.done).replace(/\r\n|\r/g, '\n'), []);
    const paragraph = growingParagraph(blocks, para.kind);
    if (!paragraph || !paragraph.text.startsWith(para.settled)) return dropParagraph();
    const links = lexer.tokens.links;
    // A definition after the paragraph may be used by the blocks before it, and
    // by the paragraph's settled lines, drawn with the definitions known then.
    checkLinks(links, text);
    if (linksNamed(para.label, links) !== para.named) return dropParagraph();
    const rest = paragraph.text.slice(para.settled.length);
    // A line is followed by its line break only when text follows it.
    const lineEnd = /\n(?=[^]*\S)/g;
    let from = 0;
    for (let m = lineEnd.exec(rest); m; m = lineEnd.exec(rest)) {
      const line = rest.slice(from, m.index);
      if (line.endsWith('\\')) break;
      const tokens = inlineTokensOf(line.replace(/ +$/, ''), links);
      if (!lineStandsAlone(tokens)) break;
      para.lines.push(inlineMarkupOf(tokens, ctxAt(0)) + '<br>');
      from = m.index + 1;
    }
    if (from) {
      para.settled += rest.slice(0, from);
      para.label = labelText(para.settled);
      para.named = linksNamed(para.label, links);
    }
    const tokens = inlineTokensOf(rest.slice(from), links);
    let media = false;
    markedLib.walkTokens(tokens, (t) => { if (t.type === 'image') media = true; });
    if (media) return dropParagraph();
    const open = markupLines(inlineMarkupOf(tokens, ctxAt(0)));
    const settled = para.lines;
    para.view.show(settled.length + open.length, (i) => (i < settled.length ? settled[i] : open[i - settled.length]), settled.length);
    return false;
  }

  // Draws again the parts whose definitions changed since the last look.
  function checkLinks(known, text) {
    const seen = linksNamed(Object.keys(known).map((tag) => '[' + tag + ']').join(''), known);
    if (seen === live.seen) return;
    live.seen = seen;
    redrawParts(known, false, text);
  }

  // One pass: settles what it can after the settled text; true when the settled
  // text moved, so that the pass is to be made again.
  function pass(text) {
    if (live.list) return listPass(text, live.list.end);
    if (live.grow) return growPass(text);
    if (live.para) return paragraphPass(text);
    const from = live.done;
    const rest = text.slice(from);
    const steps = [];
    const { tokens, form } = lexMarkdown(rest, live.links, steps);
    const known = tokens.links;
    checkLinks(known, text);
    const open = openBlock(tokens);
    const blank = settleStep(steps, form, open);
    const fence = closedFenceStep(tokens, steps);
    const step = fence && (!blank || fence.count > blank.count) ? fence : blank;
    const cut = step ? sourceOffset(rest, form, step.at) : -1;
    if (step && cut > 0) {
      settleBlocks(tokens, step.count, rest.slice(0, cut), known);
      live.done = from + cut;
      live.links = step.links;
      return true;
    }
    // Nothing before the open block to settle at a blank line: a list there
    // settles its first items, and once it has them (its first line is
    // complete, so it is a list for good), the blocks before it that it ended
    // (unless a paragraph is among them).
    const token = tokens[open];
    if (!live.held && token && token.type === 'list') {
      const begun = stepOf(steps, open);
      const after = stepAfter(steps, open);
      const items = begun ? settledItems(token, form, begun.at, 0, begun.links, after ? after.links : known) : null;
      const start = begun ? sourceOffset(rest, form, begun.at) : -1;
      const end = items ? sourceOffset(rest, form, items.end) : -1;
      // The last settled item leads the lexing of the rest: it must be the
      // same in the text and in the lexer's form (no tab, no "\r").
      const last = items ? token.items[items.count - 1].raw : '';
      const before = tokens.slice(0, open).some((t) => t.type !== 'space');
      if (items && before && start > 0 && endsBlocksBefore(tokens, open)) {
        settleBlocks(tokens, open, rest.slice(0, start), known);
        live.done = from + start;
        live.links = begun.links;
        return true;
      }
      if (items && !before && start >= 0 && end > start && rest.slice(start, end).endsWith(last)) {
        const linksBefore = live.links;
        if (startList(token, items, rest.slice(start, end), from + start, known)) {
          Object.assign(live.list, { linksBefore, end: from + end, last });
          live.links = begun.links;
          return true;
        }
      }
    }
    if (startGrowth(tokens, steps, rest, form, known)) return true;
    if (startParagraph(tokens, steps, rest, form, known)) return true;
    drawOpen(tokens, 0, null);
    return false;
  }

  return {
    update(text, mediaExtra) {
      const source = String(text === null || text === undefined ? '' : text);
      live.extra = mediaExtra || null;
      live.held = false;
      const from = live.list ? live.list.end : live.done;
      if (source.length < from) return; // a text is only ever longer
      if (source.slice(from) === live.openText) return;
      // Each pass settles more (or lets an open list or block go), so this ends.
      for (let passes = 0; pass(source) && passes < 100; passes++);
      live.openText = source.slice(live.list ? live.list.end : live.done);
    },
    media: () => settledMedia() + live.openMedia,
  };
}

return { md, liveMarkdown };
})();
