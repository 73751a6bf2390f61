// File names as the page shows them. A name is anyone's text: one holding a
// bidirectional control ("x\u202Etxt.exe" draws as "xexe.txt"), a line break or
// another invisible control shows that character as a visible mark in its place
// instead of letting it act, so the name read is the name the file has.
const Names = (() => {
const { html } = Html;

// Controls of the C0 and C1 ranges (line breaks and tabs among them), the line
// and paragraph separators, and the characters that steer the direction of the
// text around them (marks, embeddings, overrides, isolates).
const HIDDEN_CHARS = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;

// The mark of one hidden character: its code point, as "U+202E".
function charMark(char) {
  return 'U+' + char.codePointAt(0).toString(16).toUpperCase().padStart(4, '0');
}

function hasHiddenChars(name) {
  HIDDEN_CHARS.lastIndex = 0;
  return HIDDEN_CHARS.test(name);
}

// The name as plain text (for a tooltip, a dialog or a notification): each
// hidden character written as "[U+202E]".
function nameText(name) {
  const text = String(name === undefined || name === null ? '' : name);
  if (!hasHiddenChars(text)) return text;
  return text.replace(HIDDEN_CHARS, (char) => '[' + charMark(char) + ']');
}

// The name as markup: each hidden character drawn as a small boxed mark that
// reads the same as the plain form to assistive technology and when copied.
function nameMarkup(name) {
  const text = String(name === undefined || name === null ? '' : name);
  if (!hasHiddenChars(text)) return html`${text}`;
  const pieces = [];
  let last = 0;
  text.replace(HIDDEN_CHARS, (char, at) => {
    if (at > last) pieces.push(html`${text.slice(last, at)}`);
    pieces.push(html`<span class="hidden-char">[${charMark(char)}]</span>`);
    last = at + char.length;
    return char;
  });
  if (last < text.length) pieces.push(html`${text.slice(last)}`);
  return html`${pieces}`;
}

return { nameMarkup, nameText };
})();
