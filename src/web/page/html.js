// Escaping and the markup template. Every value that the page did not write
// itself goes through esc() or through an html`` template, which escapes each
// interpolated value unless it is Markup the page built (another html`` result
// or raw()).
const Html = (() => {
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Markup that is already safe to insert: the output of html`` and md().
class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

function raw(text) {
  return new Markup(String(text));
}

// Template values: Markup goes in as it is, arrays are joined, null, undefined
// and false give nothing (so `${cond && html`...`}` reads naturally), anything
// else is escaped text.
function templateValue(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) return value.map(templateValue).join('');
  if (value === false || value === null || value === undefined) return '';
  return esc(value);
}

// The markup text of a template value (Markup, a list of them, or nothing), for
// innerHTML: lists are joined without separators.
function toHtml(value) {
  return templateValue(value);
}

function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += templateValue(values[i]) + strings[i + 1];
  return new Markup(out);
}

// The characters that named entities in an address can stand for and that
// matter to its scheme; any other named entity is left as written.
const URL_ENTITIES = { colon: ':', sol: '/', quest: '?', num: '#', tab: '\t', newline: '\n' };

// An address with its character references read, as a markdown reader would
// take them: "java&#x73;cript:" is "javascript:".
function decodeEntities(text) {
  return text.replace(/&(?:#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7})|([a-zA-Z][a-zA-Z0-9]*));/g, (ref, hex, dec, name) => {
    if (name) {
      const known = URL_ENTITIES[name.toLowerCase()];
      return known === undefined ? ref : known;
    }
    const code = hex ? parseInt(hex, 16) : Number(dec);
    return code > 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff) ? String.fromCodePoint(code) : '\ufffd';
  });
}

function hasSafeScheme(text) {
  if (/^https?:/i.test(text)) return true;
  if (text.startsWith('/') || text.startsWith('#')) return true;
  const firstDelimiter = text.search(/[/?#]/);
  const head = firstDelimiter < 0 ? text : text.slice(0, firstDelimiter);
  return !head.includes(':');
}

// A URL may go into a link, image or video only when it is http(s), starts with
// "/" or "#", or has no scheme at all (no ":" before its first "/", "?" or "#"),
// both as written and with its character references read.
function isSafeUrl(url) {
  const text = String(url);
  return hasSafeScheme(text) && hasSafeScheme(decodeEntities(text));
}

// Media URLs that are shown as video rather than image.
function isVideoUrl(url) {
  return /\.(mp4|webm|mov)(\?.*)?$/i.test(String(url));
}

// The markdown source that shows `text` as written (a server's error message,
// say): every ASCII punctuation character is escaped, so that none of it makes
// emphasis, code, a link or a block, and a blank line cannot end the paragraph.
function markdownLiteral(text) {
  return String(text)
    .replace(/[!-/:-@[-`{-~]/g, '\\$&')
    .replace(/\s*\n\s*/g, '\n');
}

return { esc, Markup, raw, templateValue, toHtml, html, isSafeUrl, isVideoUrl, markdownLiteral };
})();
