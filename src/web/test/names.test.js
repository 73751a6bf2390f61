'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScripts } = require('./load-page');

const page = loadScripts(['html.js', 'names.js']);
const markup = (name) => page.toHtml(page.nameMarkup(name));

test('names show their controls, line breaks and direction marks as visible marks', () => {
  const cases = [
    // name, plain text, markup
    ['plain.txt', 'plain.txt', 'plain.txt'],
    ['x\u202etxt.exe', 'x[U+202E]txt.exe', 'x<span class="hidden-char">[U+202E]</span>txt.exe'],
    ['two\nlines\r\n.md', 'two[U+000A]lines[U+000D][U+000A].md',
      'two<span class="hidden-char">[U+000A]</span>lines<span class="hidden-char">[U+000D]</span><span class="hidden-char">[U+000A]</span>.md'],
    ['\u2067a\u2069', '[U+2067]a[U+2069]', '<span class="hidden-char">[U+2067]</span>a<span class="hidden-char">[U+2069]</span>'],
    ['\u200f\u061c\u2028\u2029\u0085\u007f\t', '[U+200F][U+061C][U+2028][U+2029][U+0085][U+007F][U+0009]', null],
    // Text that is escaped stays escaped around the marks.
    ['<b>\u202d"&', '<b>[U+202D]"&', '&lt;b&gt;<span class="hidden-char">[U+202D]</span>&quot;&amp;'],
    // Letters of right-to-left scripts and joiners of emoji are the name's own.
    ['שלום.txt', 'שלום.txt', 'שלום.txt'],
    ['\u{1F469}\u200d\u{1F4BB}.png', '\u{1F469}\u200d\u{1F4BB}.png', '\u{1F469}\u200d\u{1F4BB}.png'],
    ['', '', ''],
  ];
  for (const [name, text, html] of cases) {
    assert.equal(page.nameText(name), text, JSON.stringify(name));
    if (html !== null) assert.equal(markup(name), html, JSON.stringify(name));
  }
  // Calls in a row start their search afresh (the pattern is global).
  for (let i = 0; i < 3; i++) assert.equal(page.nameText('a\u202eb'), 'a[U+202E]b');
});
