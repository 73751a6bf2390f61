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
  renderer.blockquote = (quote) => `<blockquote dir="auto">\n${ownFirstParagraph(quote)}</blockquote>\n`;
  renderer.list = (body, ordered, start) => {
    const tag = ordered ? 'ol' : 'ul';
    const from = ordered && start !== 1 ? ` start="${start}"` : '';
    return `<${tag} dir="auto"${from}>\n${body}</${tag}>\n`;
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

// The sanitised markup of lexed blocks; ctx counts their media embeds.
function markupOf(tokens, ctx) {
  const markup = markedLib.Parser.parse(tokens, markedOptions({ renderer: pageRenderer(ctx) }));
  return purifier.sanitize(markup, PURIFY_OPTIONS);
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

// Blocks that a block after a blank line can still join: a list (an item or an
// indented paragraph of the list) and an indented code block.
function canTakeMore(token) {
  return token.type === 'list' || (token.type === 'code' && token.codeBlockStyle === 'indented');
}

// The block that the stream may still change: the last one, or the one before
// it when that can take the last one in. tokens.length when there is none.
function openBlock(tokens) {
  const blocks = tokens.map((token, index) => index).filter((index) => tokens[index].type !== 'space');
  if (!blocks.length) return tokens.length;
  const last = blocks[blocks.length - 1];
  return blocks.length > 1 && canTakeMore(tokens[blocks[blocks.length - 2]]) ? blocks[blocks.length - 2] : last;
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

// The step that began block `index`.
function stepOf(steps, index) {
  let found = null;
  for (const step of steps) {
    if (step.count > index) break;
    if (step.count === index) found = step;
  }
  return found;
}

// Some of the items of a loose list, drawn as the whole list draws them (each
// item's text as paragraphs): a piece of the list lexed alone may look tight.
function listOf(list, items) {
  return Object.assign({}, list, { items, loose: true });
}

// The items of a loose list from item `first` on that the stream can no longer
// change (all but its last), as their count and where they end in the form
// (`at`: where item `first` begins); null when there are none. A tight list may
// still become loose, which changes every item; a definition in an item must
// reach the text before it, so such items wait for the whole list.
function settledItems(list, form, at, first, linksBefore, linksAfter, loose) {
  if (!(loose || list.loose) || list.items.length < first + 2) return null;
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

// Draws a growing text into `element` as md() draws the whole text, doing for
// each new piece of the text only the work of its last, open blocks: blocks
// that the rest of a stream can no longer change are drawn once, and so are the
// items of a loose list, which go into the one list element the whole text
// draws. A definition that arrives later draws again the parts that use it.
// update(text, mediaExtra) draws the text now (mediaExtra(i) may add markup to
// its i-th media embed); media() tells how many embeds it drew.
function liveMarkdown(element) {
  const live = {
    done: 0, // the text up to here is drawn in `parts`
    links: Object.create(null), // the definitions of that text
    seen: '', // the definitions the parts were last checked against
    parts: [], // { text, nodes, media, label, named, items } in text order
    list: null, // the open loose list: { el, start, end, parts, open, ordered }
    open: [], // the nodes of the open blocks
    openText: null,
    openMedia: 0,
    extra: null,
  };

  const settledMedia = () => live.parts.reduce((n, part) => n + part.media, 0) + (live.list ? live.list.parts.reduce((n, part) => n + part.media, 0) : 0);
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

  // A settled part, with the definitions it was drawn with (`links`).
  function keepPart(text, nodes, media, items, links) {
    const part = { text, nodes, media, items, label: labelText(text), named: '' };
    part.named = linksNamed(part.label, links);
    return part;
  }

  // Draws again, in place, the parts whose definitions changed, and the parts
  // after one whose count of media embeds changed with it.
  function redrawParts(links) {
    let media = 0;
    let shifted = false;
    const redraw = (part, parent) => {
      const named = linksNamed(part.label, links);
      // A part that draws nothing (a definition) has no place to draw again.
      if (part.nodes.length && (named !== part.named || shifted)) {
        const ctx = ctxAt(media);
        const { tokens } = lexMarkdown(part.text, links);
        if (part.items) tokens.forEach((t) => { if (t.type === 'list') t.loose = true; });
        const markup = markupOf(tokens, ctx);
        const nodes = part.items ? itemNodes(markup) : nodesOf(markup);
        if (part.items && !nodes.length) return;
        insert(nodes, parent, part.nodes[0]);
        remove(part.nodes);
        if (part.list) part.list.el = nodes.find((n) => n.nodeType === 1) || part.list.el;
        shifted = shifted || ctx.mediaCount !== part.media;
        Object.assign(part, { nodes, media: ctx.mediaCount, named });
      }
      media += part.media;
    };
    for (const part of live.parts) redraw(part, element);
    if (live.list) for (const part of live.list.parts) redraw(part, live.list.el);
    return shifted;
  }

  function settleBlocks(tokens, count, text, links) {
    const ctx = ctxAt(settledMedia());
    const nodes = nodesOf(markupOf(tokens.slice(0, count), ctx));
    insert(nodes, element, live.open[0] || null);
    live.parts.push(keepPart(text, nodes, ctx.mediaCount, false, links));
  }

  // A loose list whose first items are settled: its element stands after the
  // settled blocks, its open items at its end.
  function startList(token, items, text, start, links) {
    const ctx = ctxAt(settledMedia());
    const nodes = nodesOf(markupOf([listOf(token, token.items.slice(0, items.count))], ctx));
    const el = nodes.find((node) => node.nodeType === 1);
    if (!el) return false;
    insert(nodes, element, live.open[0] || null);
    const part = keepPart(text, [...el.childNodes].slice(1), ctx.mediaCount, true, links);
    live.list = { el, start, end: start, linksBefore: live.links, extraNodes: nodes.filter((n) => n !== el), parts: [part], open: [] };
    return true;
  }

  // Items `first` to `first + count` of a list token join the open list.
  function addItems(token, first, count, text, links) {
    const ctx = ctxAt(settledMedia());
    const nodes = itemNodes(markupOf([listOf(token, token.items.slice(first, first + count))], ctx));
    insert(nodes, live.list.el, live.list.open[0] || null);
    live.list.parts.push(keepPart(text, nodes, ctx.mediaCount, true, links));
    live.list.last = token.items[first + count - 1].raw;
  }

  // The open list is whole: it becomes one settled part (drawn again whole when
  // a definition it uses changes).
  function closeList(text, links) {
    const list = live.list;
    remove(list.open);
    const nodes = [list.el, ...list.extraNodes];
    const media = list.parts.reduce((n, part) => n + part.media, 0);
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
    }
    live.open = nodesOf(markupOf(tokens.slice(from), ctx));
    insert(live.open, element, null);
    live.openMedia = ctx.mediaCount;
  }

  // The open list's pass: its items that can no longer change join it; once the
  // list has ended it is settled whole. The rest is lexed after the list's last
  // settled item, so that it is read as the list's continuation (an empty item
  // "- " alone would be a paragraph). True when something settled.
  function listPass(text, from) {
    const rest = text.slice(from);
    const list = live.list;
    const steps = [];
    const { tokens, form } = lexMarkdown(list.last + rest, live.links, steps);
    const known = tokens.links;
    checkLinks(known);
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
    const items = settledItems(token, form, lead, 1, live.links, after ? after.links : known, true);
    const end = items ? sourceOffset(rest, restForm, items.end - lead) : -1;
    if (items && end > 0 && rest.slice(0, end).endsWith(token.items[items.count].raw)) {
      addItems(token, 1, items.count, rest.slice(0, end), known);
      list.end = from + end;
      return true;
    }
    drawOpen(tokens, 1, listOf(token, token.items.slice(1)));
    return false;
  }

  // Draws again the parts whose definitions changed since the last look.
  function checkLinks(known) {
    const seen = linksNamed(Object.keys(known).map((tag) => '[' + tag + ']').join(''), known);
    if (seen === live.seen) return;
    live.seen = seen;
    redrawParts(known);
  }

  // One pass: settles what it can after the settled text; true when the settled
  // text moved, so that the pass is to be made again.
  function pass(text) {
    if (live.list) return listPass(text, live.list.end);
    const from = live.done;
    const rest = text.slice(from);
    const steps = [];
    const { tokens, form } = lexMarkdown(rest, live.links, steps);
    const known = tokens.links;
    checkLinks(known);
    const open = openBlock(tokens);
    const step = settleStep(steps, form, open);
    const cut = step ? sourceOffset(rest, form, step.at) : -1;
    if (step && cut > 0) {
      settleBlocks(tokens, step.count, rest.slice(0, cut), known);
      live.done = from + cut;
      live.links = step.links;
      return true;
    }
    // Nothing before the open block to settle: a loose list there settles its
    // first items.
    const token = tokens[open];
    if (!live.held && token && token.type === 'list' && tokens.slice(0, open).every((t) => t.type === 'space')) {
      const begun = stepOf(steps, open);
      const after = stepAfter(steps, open);
      const items = begun ? settledItems(token, form, begun.at, 0, begun.links, after ? after.links : known, false) : null;
      const start = begun ? sourceOffset(rest, form, begun.at) : -1;
      const end = items ? sourceOffset(rest, form, items.end) : -1;
      // The last settled item leads the lexing of the rest: it must be the
      // same in the text and in the lexer's form (no tab, no "\r").
      const last = items ? token.items[items.count - 1].raw : '';
      if (items && start >= 0 && end > start && rest.slice(start, end).endsWith(last)) {
        const linksBefore = live.links;
        if (startList(token, items, rest.slice(start, end), from + start, known)) {
          Object.assign(live.list, { linksBefore, end: from + end, last });
          live.links = begun.links;
          return true;
        }
      }
    }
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
      // Each pass settles more (or lets an open list go), so this ends.
      for (let passes = 0; pass(source) && passes < 100; passes++);
      live.openText = source.slice(live.list ? live.list.end : live.done);
    },
    media: () => settledMedia() + live.openMedia,
  };
}

return { md, liveMarkdown };
})();
