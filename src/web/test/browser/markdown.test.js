// Markdown of chat messages in a real document: marked's rules, the page's own
// renderer around them and the sanitiser after them.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, pageWithScripts } = require('./harness');
const fs = require('fs');
const { pageFilePath, pageFiles } = require('../load-page');

let browser = null;
let page = null;

test.before(async () => {
  browser = await launchBrowser();
  // The libraries and the files markdown.js builds on, in join order.
  const files = pageFiles().filter((f) => f.startsWith('/') || ['html.js', 'markdown.js'].includes(f));
  page = await pageWithScripts(browser.context, files);
  // The page's chat styles, for what the view's layout does with the markup.
  await page.addStyleTag({ content: fs.readFileSync(pageFilePath('chat.css'), 'utf8') });
});
test.after(async () => {
  if (browser) await browser.close();
});

// Renders `text` into a fresh element and answers `probe(element)` (a function
// source evaluated in the page), with media extras numbered by position.
function rendered(text, probe) {
  return page.evaluate(({ text, probe }) => {
    const box = document.createElement('div');
    box.innerHTML = String(Markdown.md(text, { mediaExtra: (i) => `<button class="media-toggle" data-media="${i}">t</button>` }));
    return new Function('box', 'return (' + probe + ')(box)')(box);
  }, { text, probe: probe.toString() });
}

const outline = (box) => {
  // Tags and text of the rendered tree, compactly: "ol[start=2]>li:two".
  const walk = (node) => [...node.children].map((el) => {
    const attrs = ['start', 'href', 'target', 'src'].filter((a) => el.hasAttribute(a)).map((a) => `[${a}=${el.getAttribute(a)}]`).join('');
    const inner = el.children.length ? '(' + walk(el) + ')' : ':' + el.textContent;
    return el.tagName.toLowerCase() + attrs + inner;
  }).join(' ');
  return walk(box);
};

test('lists, links and tables render as markdown means them', async () => {
  const cases = [
    ['numbered steps separated by code blocks keep their numbers', '1. one\n\n```\ncode\n```\n\n2. two\n\n```\nmore\n```\n\n3. three',
      (o) => /ol\(li:one\).*ol\[start=2\]\(li:two\).*ol\[start=3\]\(li:three\)/.test(o)],
    ['a link whose address holds parentheses', 'see [Rust](https://en.wikipedia.org/wiki/Rust_(programming_language)) now',
      (o) => o.includes('a[href=https://en.wikipedia.org/wiki/Rust_(programming_language)][target=_blank]:Rust')],
    ['indented sub-items are a nested list', '- a\n  - b\n  - c\n- d', (o) => /ul\(li\(ul\(li:b li:c\)\) li:d\)/.test(o) && !o.includes('- b')],
    ['a bare address is a link', 'at https://example.test/x ok', (o) => o.includes('a[href=https://example.test/x][target=_blank]')],
    ['headings and emphasis', '# Title\n**bold** *it* ~~gone~~ `a*b*`', (o) => o.includes('h1:Title') && o.includes('strong:bold') && o.includes('em:it') && o.includes('del:gone') && o.includes('code:a*b*')],
    ['a line break inside a paragraph stays', 'line1\nline2', (o) => /p\(br:\)/.test(o)],
  ];
  for (const [what, text, check] of cases) {
    const o = await rendered(text, outline);
    assert.ok(check(o), `${what}: ${o}`);
  }
});

test('a wide table scrolls in its own box', async () => {
  const table = '| ' + Array.from({ length: 12 }, (_, i) => 'column_heading_' + i).join(' | ') + ' |\n|' + '---|'.repeat(12) + '\n| ' + Array(12).fill('value').join(' | ') + ' |';
  const shape = await rendered(table, (box) => {
    document.body.appendChild(box);
    box.style.width = '300px';
    const wrap = box.querySelector('.md-table');
    const result = { wrapped: Boolean(wrap && wrap.querySelector('table')), overflowX: wrap && getComputedStyle(wrap).overflowX };
    box.remove();
    return result;
  });
  assert.deepEqual(shape, { wrapped: true, overflowX: 'auto' });
});

test('links show their title and address as written', async () => {
  const links = await rendered('[t](https://a.test "x\\" y") then https://a.test/"> and <https://b.test/?q=1&r=2> and www.c.test/p',
    (b) => [...b.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.getAttribute('title'), a.textContent]));
  assert.deepEqual(links, [
    ['https://a.test', 'x" y', 't'],
    ['https://a.test/">', null, 'https://a.test/">'],
    ['https://b.test/?q=1&r=2', null, 'https://b.test/?q=1&r=2'],
    ['http://www.c.test/p', null, 'www.c.test/p'],
  ]);
});

test('every block takes the direction of its own text', async () => {
  const arabic = 'مرحبا بكم في هذا المشروع';
  const text = `An English answer.\n\n${arabic}\n\n- English item\n- ${arabic}\n\n## ${arabic}\n\n> ${arabic}\n\n| a | b |\n|---|---|\n| x | ${arabic} |`;
  const directions = await rendered(text, (box) => {
    document.body.appendChild(box);
    const result = [...box.querySelectorAll('p, li, h2, blockquote, td')].map((el) => [el.tagName.toLowerCase(), el.textContent.trim().slice(0, 7), getComputedStyle(el).direction]);
    box.remove();
    return result;
  });
  const ar = arabic.slice(0, 7);
  assert.deepEqual(directions, [
    ['p', 'An Engl', 'ltr'], ['p', ar, 'rtl'], ['li', 'English', 'ltr'], ['li', ar, 'rtl'], ['h2', ar, 'rtl'],
    ['blockquote', ar, 'rtl'], ['p', ar, 'rtl'], ['td', 'x', 'ltr'], ['td', ar, 'rtl'],
  ]);
});

test('a right-to-left item keeps its marker inside, a quote\'s later paragraph its own direction', async () => {
  const arabic = 'مرحبا بكم في هذا المشروع';
  const shape = await rendered(`- English item\n- ${arabic}\n\n> English first\n>\n> ${arabic}`, (box) => {
    document.body.appendChild(box);
    box.style.cssText = 'width: 400px; padding: 0 12px; overflow: hidden';
    box.className = 'md';
    const items = [...box.querySelectorAll('li')];
    const side = (li) => [getComputedStyle(li).direction, parseFloat(getComputedStyle(li).marginLeft) > 0 ? 'left' : parseFloat(getComputedStyle(li).marginRight) > 0 ? 'right' : 'none'];
    const quote = box.querySelector('blockquote');
    const result = {
      listDir: box.querySelector('ul').getAttribute('dir'),
      items: items.map(side),
      quote: [getComputedStyle(quote).direction, ...[...quote.querySelectorAll('p')].map((p) => getComputedStyle(p).direction)],
    };
    box.remove();
    return result;
  });
  // Each item is indented on its own start side, where its marker stands.
  assert.deepEqual(shape, { listDir: 'ltr', items: [['ltr', 'left'], ['rtl', 'right']], quote: ['ltr', 'ltr', 'rtl'] });
});

test('a list takes the direction of its first letter, past items that have none', async () => {
  const arabic = 'مرحبا بكم';
  const cases = [
    [`- ${arabic}\n- ${arabic} 2\n  - English inside`, ['rtl', 'ltr']],
    [`1. 42\n2. \`${arabic}\`\n3. English`, ['rtl']],
    ['- English\n- ' + arabic, ['ltr']],
    ['- 1\n- 2', ['auto']],
  ];
  for (const [text, want] of cases) {
    const dirs = await rendered(text, (box) => {
      document.body.appendChild(box);
      const result = [...box.querySelectorAll('ul, ol')].map((list) => [list.getAttribute('dir'), getComputedStyle(list).direction]);
      box.remove();
      return result;
    });
    assert.deepEqual(dirs.map(([attr]) => attr), want, text);
    // The list's own direction is the computed one (an empty one reads left to right).
    assert.deepEqual(dirs.map(([, computed]) => computed), want.map((d) => (d === 'auto' ? 'ltr' : d)), text);
  }
});

// A streaming answer drawn as the chat view draws it (Markdown.liveMarkdown, one
// update per piece of `step` characters), compared with md() of the text so far
// after every update, as markup: the streamed document is the one-shot one. Also
// counts the markdown the drawing lexed (its work) and the updates after which
// the open part was small (whether it settled as it went). `step` is the length
// of every piece, or the list of their lengths.
function drawnWhileStreaming(text, step = 1) {
  return page.evaluate(({ text, step }) => {
    const sizes = Array.isArray(step) ? step : [];
    const size = (i) => (Array.isArray(step) ? sizes[i] || text.length : step);
    const box = document.createElement('div');
    const live = Markdown.liveMarkdown(box);
    // The text lexed whole, and the text of paragraphs lexed for their inline
    // markup alone (the inline lexing that lex() does is counted with it).
    const lexer = marked.Lexer.prototype;
    const lex = lexer.lex;
    const inlineTokens = lexer.inlineTokens;
    let lexed = 0;
    let inLex = 0;
    lexer.lex = function countedLex(src) {
      lexed += src.length;
      inLex++;
      try {
        return lex.call(this, src);
      } finally {
        inLex--;
      }
    };
    lexer.inlineTokens = function countedInline(src, tokens) {
      if (!inLex) lexed += src.length;
      return inlineTokens.call(this, src, tokens);
    };
    const differences = [];
    let lexedLast = 0;
    try {
      for (let piece = 0, end = Math.min(size(0), text.length); ; end = Math.min(end + size(++piece), text.length)) {
        const shown = text.slice(0, end);
        const before = lexed;
        live.update(shown, (i) => `<b class="x">${i}</b>`);
        lexedLast = lexed - before;
        const whole = String(Markdown.md(shown, { mediaExtra: (() => { let n = 0; return () => `<b class="x">${n++}</b>`; })() }));
        const one = document.createElement('div');
        one.innerHTML = whole;
        if (box.innerHTML !== one.innerHTML) differences.push({ shown, streamed: box.innerHTML, whole: one.innerHTML });
        if (end === text.length) break;
      }
    } finally {
      lexer.lex = lex;
      lexer.inlineTokens = inlineTokens;
    }
    return { differences: differences.slice(0, 2), lexedLast };
  }, { text, step });
}

// The property test's fixtures: texts whose blocks settle at blank lines.
const STREAMED = [
  ['a fence with a blank line inside a list item', '- step one\n\n  ```sh\n  make\n\n  make test\n  ```\n\n- step two\n\nDone.\n\nThat is all.\n'],
  ['a tilde fence with a blank line inside', 'Code:\n\n~~~\nfirst\n\nsecond\n~~~\n\nAfter.\n'],
  ['a longer backtick fence holding a shorter one', '````md\n```\n\nx\n```\n````\n\nEnd.\n'],
  ['paragraphs, a loose list, a quote and a table', 'One.\n\n1. a\n\n2. b\n\n> quoted\n\n| h | i |\n|---|---|\n| 1 | 2 |\n\nLast.\n'],
  ['line breaks of another system and a tab-indented block', 'a\r\n\r\n\tcode\r\n\r\nb\r\n\r\nc'],
  ['a reference used before its definition', 'See [x][d] and ![pic][img].\n\nMore text.\n\n[d]: https://a.test/d "T"\n[img]: /uploads/p.png\n\nEnd [x][d].\n'],
  ['a setext heading over a line of spaces', 'p\n \ntext\n===\n\nafter\n'],
  ['a loose list with nested items, a fence and media', '1. first\n\n   - inner\n   - inner two\n\n2. ![a](/uploads/a.png)\n\n   ```\n   code\n\n   more\n   ```\n\n3. third [link][r]\n\n4) other kind\n\nAfter the list.\n\n[r]: https://r.test\n'],
  ['a tight list that becomes loose, then a paragraph', '- a\n- b\n- c\n\n- d\n\n  continued d\n\n- e\nend\n\nNext.\n'],
  ['a definition that stops being one', '[x]\n\n[x]: /a b\n\n[x]\n'],
  ['an ordered list from 3 that ends at a heading', '3. a\n\n4. b\n\n5. c\n# Head\n\ntext\n'],
  ['a definition inside a list item', '- a [r]\n\n- b\n\n  [r]: /r\n\n- c [r]\n\nend [r]\n'],
  ['list items after tabs and with CR LF breaks', '-\ta\n\n-\tb\n\n-\tc\n\nx\n\n- a\r\n\r\n- b\r\n\r\n- c\r\n\r\nz'],

  ['a nested number arriving before its marker turns the list loose, then tight again',
    '1. one\n2. two\n3. three\n4. four\n5. five\n   1. sub\n\n   2. sub two\n6. six\n   - x\n\n   -\n7. seven\n'],
  ['a tight list that turns loose at its last item and tight again at its next', '- a\n- b\n- c\n\n  d\n- e\n- f\n'],
  ['a fence in a list item followed by a definition', '- a\n\n  ```\n  code\n\n  more\n  ```\n[d]: /x\n\n- b [d]\n\nend [d]\n'],
  ['a fence after a tight list, then a table and a paragraph', '- a\n- b\n```js\nx = 1\n\ny < 2\n```\n| h | i |\n|:--|--:|\n| 1 | ![m](/uploads/m.png) |\n| 3\n\npara\n'],
  ['a fence closed by a longer one, and one never closed', '~~~\na\n~~\n~~~~\ntext\n  ```\n  b\n ```x\n```\n'],
  ['a table ended by a list, then by a blank line', '| a | b |\n|---|---|\n| 1 | 2 |\n- x\n\n| c |\n|---|\n| 3 |\n\nafter\n'],
  ['lists that interrupt a paragraph and a heading, one of them first a heading underline', 'Steps:\n- a\n- b\n  c\n# Head\n1. one\n2. two\n\nText\n-\n- x\n- y\n'],
  ['a paragraph and the list, fence and table after it that a line of "-" or "=" turns into a heading',
    'para\n- a\n- b\n-\n\ntext\n```\nx\n```\n=\n\nmore\n| a | b |\n|---|---|\n| 1 | 2 |\n---\n\n# h\n- a\n- b\n-\n'],
  ['an all-Arabic list after one that begins with numbers', '- 1\n- 2\n- مرحبا\n\nx\n\n1. مرحبا\n2. بكم\n'],
];

test('a streaming answer is drawn at every step as the whole answer so far', async () => {
  for (const [what, text] of STREAMED) {
    const { differences } = await drawnWhileStreaming(text);
    assert.deepEqual(differences, [], what);
  }
});

// Numbers in [0, 1) made from a seed, and choices made with them.
function seeded(seed) {
  let state = seed * 2654435761 % 4294967296 || 1;
  const next = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
  return { next, pick: (choices) => choices[Math.floor(next() * choices.length)] };
}

// Texts of lists (tight and loose, nested, numbered, with fences and
// definitions in their items), fences and tables, made from a seed.
function randomText(seed) {
  const { next, pick } = seeded(seed);
  const words = () => Array.from({ length: 1 + Math.floor(next() * 3) }, () => pick(['a', 'word', 'x [d]', '**b**', '`c`', 'مرحبا', '2', '![i](/uploads/i.png)'])).join(' ');
  const fence = (indent) => [indent + pick(['```', '~~~', '```sh']), ...Array.from({ length: Math.floor(next() * 3) }, () => indent + pick(['code', '', '  x < y', '\tz'])), ...(next() < 0.8 ? [indent + pick(['```', '~~~', '````'])] : [])].join('\n');
  const list = (indent, depth) => {
    const ordered = next() < 0.5;
    const marker = ordered ? pick(['.', ')']) : pick(['-', '*']);
    const gap = next() < 0.4 ? '\n\n' : '\n';
    return Array.from({ length: 2 + Math.floor(next() * 4) }, (_, i) => {
      const head = indent + (ordered ? `${i + 1}${marker} ` : `${marker} `) + words();
      const inner = indent + ' '.repeat(ordered ? 3 : 2);
      const more = depth < 2 && next() < 0.3 ? '\n' + (next() < 0.5 ? '' : '\n') + list(inner, depth + 1)
        : next() < 0.15 ? '\n\n' + fence(inner) : next() < 0.1 ? '\n\n' + inner + '[d]: /d' : '';
      return head + more;
    }).join(gap);
  };
  const table = () => ['| h | i |', pick(['|---|---|', '|:-|-:|']), ...Array.from({ length: Math.floor(next() * 4) }, () => `| ${words()} | ${words()} |`)].join('\n');
  const blocks = Array.from({ length: 2 + Math.floor(next() * 3) }, () => pick([list, list, list, fence, table, words])('', 0));
  return blocks.map((block, i) => (i ? pick(['\n\n', '\n']) : '') + block).join('') + pick(['', '\n', '\n\n[d]: https://d.test\n']);
}

test('answers that went wrong in the pieces they streamed in are drawn at every step as whole', async () => {
  const twelves = (text) => Array(Math.ceil(text.length / 12)).fill(12);
  const cases = [
    ['a list that turns loose after an empty nested item', '- a\n  2. \n- b\n\n  - c\n', [10, 7, 1, 21]],
    ['a link defined just before a fence', 'See [the docs][d] first.\n\n[d]: https://example.com/docs\n```sh\nmake\n```\nThen [more][d].\n', twelves],
    ['an image defined just before a table', 'See ![the plan][p].\n\n[p]: /uploads/p.png\n| a | b |\n|---|---|\n| [x][p] | 2 |\n\nEnd.\n', twelves],
    ['a table whose cells use a definition that comes with its lead', '[d]: /d\n| [a][d] | b |\n|---|---|\n| [x][d] | 2 |\n', [9, 14, 8, 20]],
    ['a definition before a table that a paragraph follows', 'x\n\n[d]: /d\n\n| [h][d] |\n|---|\n| [c][d] |\n', [3, 10, 30]],
    // The growing paragraph's first line settles with the definition as far as
    // it has come; the definition then grows and gains a title.
    ['a paragraph drawn with a definition after it that grows', '[foo] \n[]\n\n[foo]: /url "title"\n', [8, 13, 10]],
    ['a quote drawn with a definition after it that gains a title', '> see [d]\n> more\n\n[d]: /d "T"\n', [12, 12, 6]],
    ['a definition after a growing paragraph that a block before it uses', 'x [d]\n\npara one\npara two\n\n[d]: /d\n', [7, 11, 16]],
  ];
  for (const [what, text, pieces] of cases) {
    const { differences } = await drawnWhileStreaming(text, typeof pieces === 'function' ? pieces(text) : pieces);
    assert.deepEqual(differences, [], what);
  }
});

// Streams the texts `make(seed)` makes from `count` seeds (MARKDOWN_SEEDS and
// MARKDOWN_FIRST_SEED try others), each in pieces of `step(seed)` characters, and
// fails with the first two that differ.
async function assertSeededTextsStream(make, count, step) {
  const seeds = Number(process.env.MARKDOWN_SEEDS || count);
  const first = Number(process.env.MARKDOWN_FIRST_SEED || 1);
  const failed = [];
  for (let seed = first; seed < first + seeds; seed++) {
    const text = make(seed);
    const { differences } = await drawnWhileStreaming(text, step(seed));
    if (differences.length) failed.push({ seed, text, first: differences[0] });
  }
  assert.deepEqual(failed.slice(0, 2), [], `${failed.length} of ${seeds} texts differ`);
}

test('streamed lists, fences and tables made from seeds: every step as the whole text so far', async () => {
  // About 53,000 prefixes.
  await assertSeededTextsStream(randomText, 120, () => 1);
});

// Paragraphs and quotes of many lines, whose lines open and close emphasis, code
// and links across lines, end in a hard break, or turn what is above them into
// a heading, a table or a list.
function randomLines(seed) {
  const { next, pick } = seeded(seed);
  const piece = () => pick(['word', 'snake_case_name', '*open', 'close*', '**b**', '`c', 'd`', '`e`', '[a', 'b](/u)', '[x][d]',
    '<a href="x">', '</a>', 'https://a.test/p_q', '~~s~~', '~t', '\\*', '&amp;', '![i](/uploads/i.png)', 'مرحبا', '_u_', 'a_']);
  const line = () => Array.from({ length: 1 + Math.floor(next() * 4) }, piece).join(' ') + pick(['', '', '', '  ', '\\']);
  const special = () => pick(['---', '===', '|---|', '1. one', '2. two', '- item', '```', '> quoted', '# head', '    indented', '']);
  const block = () => {
    const quote = next() < 0.3;
    const lines = Array.from({ length: 2 + Math.floor(next() * 8) }, () => (next() < 0.1 ? special() : line()));
    return lines.map((l, i) => (quote && (i === 0 || next() < 0.8) ? '> ' + l : l)).join('\n');
  };
  const blocks = Array.from({ length: 1 + Math.floor(next() * 3) }, block);
  return blocks.join(pick(['\n\n', '\n'])) + pick(['', '\n', '\n\n[d]: /d\n']);
}

test('streamed paragraphs and quotes made from seeds: every step as the whole text so far', async () => {
  await assertSeededTextsStream(randomLines, 150, (seed) => (seed % 3 ? 1 : 1 + (seed % 7)));
});

test('lists, definitions, fences and tables settle or grow as they stream: each update lexes only the open end', async () => {
  const items = Array.from({ length: 300 }, (_, i) => `- item ${i} with a few words of text`).join('\n\n');
  const lines = Array.from({ length: 300 }, (_, i) => `Line ${i} of the answer, see [the docs][d].`).join('\n\n');
  const cases = [
    ['a loose list of 300 items', items + '\n'],
    ['a definition before 300 paragraphs', '[d]: https://docs.test/\n\n' + lines + '\n'],
    ['a tight list of 300 items after a heading', '# The steps\n' + items.replace(/\n\n/g, '\n') + '\n'],
    ['a fence of 600 lines', 'Code:\n\n```js\n' + Array.from({ length: 600 }, (_, i) => `  let v${i} = f(${i}); // line`).join('\n') + '\n```\n'],
    ['a table of 300 rows', '| # | text |\n|---|---|\n' + Array.from({ length: 300 }, (_, i) => `| ${i} | a few words of [the docs](/d) |`).join('\n') + '\n'],
    ['one paragraph of 200 lines', Array.from({ length: 200 }, (_, i) => `Line ${i} of the log: *step* \`${i}\` done, see [the docs](/d) or https://a.test/x_${i}`).join('\n') + '\n'],
    ['a quote of 150 lines after a heading', '# Quoted\n' + Array.from({ length: 150 }, (_, i) => `> Line ${i} of the quote, **said** once.`).join('\n') + '\n'],
  ];
  for (const [what, text] of cases) {
    const { differences, lexedLast } = await drawnWhileStreaming(text, 40);
    assert.deepEqual(differences, [], what);
    // The last update lexes the last item, paragraph or line (and, when a
    // definition arrives, the parts that use it), not the whole answer.
    assert.ok(lexedLast < text.length / 4, `${what}: the last update lexed ${lexedLast} of ${text.length} characters`);
  }
});

test('code blocks are the page\'s own, their text escaped', async () => {
  const box = await rendered('- item\n\n```js\nif (a < b) **x** <script>\n```\nafter', (b) => ({
    lang: b.querySelector('.code-box .code-head span').textContent,
    copy: Boolean(b.querySelector('.code-box [data-click="copy-code"]')),
    code: b.querySelector('.code-box pre code').textContent,
    scripts: b.querySelectorAll('script').length,
    list: b.querySelector('ul li').textContent,
  }));
  assert.deepEqual(box, { lang: 'js', copy: true, code: 'if (a < b) **x** <script>', scripts: 0, list: 'item' });
  // A fence still open is a code block to the end, whichever fence it is.
  const open = [['```\nopen', 'code', 'open'], ['~~~py\nx = 1\n\ny', 'py', 'x = 1\n\ny'], ['- item\n\n  ```\n  a\n\n  b', 'code', 'a\n\nb']];
  for (const [text, lang, code] of open) {
    const box = await rendered(text, (b) => [b.querySelectorAll('.code-box').length, b.querySelector('.code-head span').textContent, b.querySelector('.code-box code').textContent]);
    assert.deepEqual(box, [1, lang, code], text);
  }
  assert.equal(await rendered('', (b) => b.innerHTML), '');
});

test('HTML in the text and unsafe addresses show as text', async () => {
  const cases = [
    ['<img src=x onerror=alert(1)> <b>x</b>', (b) => !b.querySelector('img, b') && b.textContent.includes('<img src=x onerror=alert(1)>')],
    ['[x](javascript:alert(1))', (b) => !b.querySelector('a') && b.textContent.includes('x')],
    ['![x](data:image/png;base64,AAA)', (b) => !b.querySelector('img')],
    ['[x](vbscript:msgbox)', (b) => !b.querySelector('a')],
    ['<a href="javascript:alert(1)">y</a>', (b) => !b.querySelector('a')],
    ['# composer', (b) => !b.querySelector('[id]')],
    ['[rel](docs/a.md) [hash](#top) [site](https://a.test/?q=1&b=2)', (b) => [...b.querySelectorAll('a')].map((a) => a.getAttribute('href')).join(' ') === 'docs/a.md #top https://a.test/?q=1&b=2'],
    ['[entity](java&#x73;cript:alert(1))', (b) => !b.querySelector('a') && b.textContent.trim() === '[entity](java&#x73;cript:alert(1))'],
  ];
  for (const [text, check] of cases) {
    const ok = await rendered(text, (b) => b.innerHTML);
    const passes = await page.evaluate(({ html, check }) => {
      const box = document.createElement('div');
      box.innerHTML = html;
      return new Function('b', 'return (' + check + ')(b)')(box);
    }, { html: ok, check: check.toString() });
    assert.ok(passes, `${text}: ${ok}`);
  }
});

test('media embeds: images open the lightbox, videos play, extras go by position', async () => {
  const media = await rendered('![cat & "dog"](/uploads/c.png) ![v](/uploads/v.MP4) ![x](a"onerror="alert(1))', (b) => ({
    img: b.querySelector('.md-media img') && ['src', 'alt', 'data-click', 'data-url'].map((a) => b.querySelector('.md-media img').getAttribute(a)),
    caption: b.querySelector('.md-cap').textContent,
    video: b.querySelector('.md-media video') && b.querySelector('.md-media video').getAttribute('src'),
    extras: [...b.querySelectorAll('.md-media .media-toggle')].map((t) => t.dataset.media),
    handlers: [...b.querySelectorAll('*')].some((el) => [...el.attributes].some((a) => a.name.startsWith('on'))),
  }));
  assert.deepEqual(media.img, ['/uploads/c.png', 'cat & "dog"', 'lightbox', '/uploads/c.png']);
  assert.equal(media.caption, 'cat & "dog"');
  assert.equal(media.video, '/uploads/v.MP4');
  assert.deepEqual(media.extras.slice(0, 2), ['0', '1']);
  assert.equal(media.handlers, false);
});

test('text after a tag written as text is drawn as markdown, never as HTML', async () => {
  const controls = 'form, input, button, select, textarea, img, video, iframe';
  for (const tag of ['<code>', '<pre>', '<kbd>', '<script>', '<CODE class="x">', '<a href="x">']) {
    const text = `Wrap it in ${tag} tags.\n\nPress <form/method="post"/action="/api/auth/disconnect"><button/type="submit">Show</button> ` +
      '<input/type="password"> <img/src="//img.example/p.png"> *done* and https://example.test/next';
    const drawn = await rendered(text, (b) => ({
      controls: b.querySelectorAll('form, input, button, select, textarea, img, video, iframe').length,
      em: [...b.querySelectorAll('em')].map((e) => e.textContent),
      links: [...b.querySelectorAll('a')].map((a) => a.getAttribute('href')),
      text: b.textContent.replace(/\s+/g, ' ').trim(),
    }));
    assert.deepEqual(drawn, { controls: 0, em: ['done'], links: ['https://example.test/next'],
      text: `Wrap it in ${tag} tags. Press <form/method="post"/action="/api/auth/disconnect"><button/type="submit">Show</button> ` +
        '<input/type="password"> <img/src="//img.example/p.png"> done and https://example.test/next' }, `${tag}, sanitised out of ${controls}`);
  }
  // The page's own controls and media stay: the Copy button, a task's box, an embed and its extra.
  const own = await rendered('- [x] done\n- [ ] open\n\n![a](/uploads/a.png)\n\n```\ncode\n```', (b) => ({
    boxes: [...b.querySelectorAll('li > input[type=checkbox][disabled]')].map((i) => i.checked),
    embeds: b.querySelectorAll('.md-media > img[data-click=lightbox] + .md-cap + .media-toggle').length,
    copy: b.querySelectorAll('.code-box .code-head > button.code-copy').length,
    marks: b.querySelectorAll('[data-md-own]').length,
  }));
  assert.deepEqual(own, { boxes: [true, false], embeds: 1, copy: 1, marks: 0 });
});

test('a line of "-" or "=" under a paragraph makes a heading of that paragraph only', async () => {
  const blocks = (b) => [...b.children].map((el) => el.tagName.toLowerCase() + (el.className ? '.' + el.className : '')).join(' ');
  const cases = [
    ['Here are the steps:\n1. Install\n2. Run the tests\n---\nAnd the code:\n```sh\nmake test\n```\n---\nDone.', 'p ol hr p div.code-box hr p'],
    ['Quoted:\n> a\n---\nx', 'p blockquote hr p'],
    ['A table:\n| a | b |\n|---|---|\n| 1 | 2 |\n===\n', 'p div.md-table'],
    ['Title\nover two lines\n===\ntext', 'h1 p'],
    ['Sub\n---', 'h2'],
    ['- item\n---', 'ul hr'],
  ];
  for (const [text, want] of cases) assert.equal(await rendered(text, blocks), want, text);
});

// Long code blocks and paragraphs, drawn in runs of lines.
const codeLines = (count, from = 0) => Array.from({ length: count }, (_, i) => `  v${from + i} = f(v${from + i - 1}) < 2 && "x";`);
const logLines = (count) => Array.from({ length: count }, (_, i) => `Line ${i} of the log: step **${i}** done`);

test('long code blocks, paragraphs and quotes stream in runs as the whole text draws them', async () => {
  const cases = [
    ['a fence of 64 lines, then one more, then closed', '```js\n' + codeLines(65).join('\n') + '\n```\nAfter.\n', 7],
    ['a fence closed right after its 128th line', 'Code:\n\n```\n' + codeLines(128).join('\n') + '\n```\n\n# Next\n', 5],
    ['a fence never closed, with blank lines at run ends', '~~~\n' + codeLines(200).map((l, i) => (i % 64 === 63 ? '' : l)).join('\n') + '\n', 9],
    ['an indented code block of 150 lines', codeLines(150).map((l) => '    ' + l).join('\n') + '\n\ntext\n', 11],
    ['a paragraph of 140 lines', logLines(140).join('\n') + '\n', 6],
    ['a paragraph whose emphasis spans run ends', logLines(130).map((l, i) => (i === 62 ? l + ' *open' : i === 66 ? 'close* ' + l : l)).join('\n') + '\n\nEnd.\n', 3],
    ['a paragraph of 70 lines that becomes a heading', logLines(70).join('\n') + '\n===\n', 13],
    ['a quote of 130 lines', logLines(130).map((l) => '> ' + l).join('\n') + '\n', 8],
  ];
  for (const [what, text, step] of cases) {
    for (const pieces of [step, 1]) {
      const { differences } = await drawnWhileStreaming(text, pieces);
      assert.deepEqual(differences, [], `${what}, in pieces of ${pieces}`);
    }
  }
  // The whole render is in runs too (the streamed one is compared with it).
  const runs = await rendered('```\n' + codeLines(130).join('\n') + '\n```\n\n' + logLines(65).join('\n'), (box) =>
    [...box.querySelectorAll('.md-run')].map((run) => run.parentElement.tagName + ':' +
      (run.parentElement.tagName === 'P' ? run.querySelectorAll('br').length + ' br' : run.textContent.split('\n').length + ' lines')));
  // Each run of code but the last ends with a line break.
  assert.deepEqual(runs, ['CODE:65 lines', 'CODE:65 lines', 'CODE:2 lines', 'P:64 br', 'P:0 br']);
});

test('text copied across the runs of a long block is the text as written, laid out as one block', async () => {
  const code = codeLines(150).join('\n');
  const lines = logLines(150).map((l) => l.replace(/\*\*/g, ''));
  const text = '```\n' + code + '\n```\n\n' + lines.join('\n') + '\n\n> ' + lines.slice(0, 70).join('\n> ');
  const origin = 'http://127.0.0.1:9';
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const copyPage = await browser.context.newPage();
  try {
    await copyPage.route(origin + '/', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<!DOCTYPE html><html><body></body></html>' }));
    await copyPage.goto(origin + '/');
    const files = pageFiles().filter((f) => f.startsWith('/') || ['html.js', 'markdown.js'].includes(f));
    await copyPage.addScriptTag({ content: files.map((f) => fs.readFileSync(pageFilePath(f), 'utf8')).join('\n') });
    await copyPage.addStyleTag({ content: pageFiles().filter((f) => f.endsWith('.css')).map((f) => fs.readFileSync(pageFilePath(f), 'utf8')).join('\n') });
    await copyPage.evaluate((text) => {
      document.body.innerHTML = '<div class="messages"><div class="msg msg-assistant"><div class="bubble"><div class="md" id="box"></div></div></div></div>';
      document.getElementById('box').innerHTML = String(Markdown.md(text));
    }, text);
    // Selects from `from` characters into the first run of `selector` to `to`
    // characters into its third run, and copies.
    const copied = async (selector, from, to) => {
      const selected = await copyPage.evaluate(({ selector, from, to }) => {
        const runs = document.querySelectorAll(selector + ' .md-run');
        const at = (run, offset) => {
          const walker = document.createTreeWalker(run, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            if (offset <= node.data.length) return [node, offset];
            offset -= node.data.length;
          }
          throw new Error('no such offset');
        };
        const range = document.createRange();
        range.setStart(...at(runs[0], from));
        range.setEnd(...at(runs[2], to));
        getSelection().removeAllRanges();
        getSelection().addRange(range);
        return getSelection().toString();
      }, { selector, from, to });
      await copyPage.keyboard.press('Control+C');
      return { selected, clipboard: await copyPage.evaluate(() => navigator.clipboard.readText()) };
    };
    const codeFrom = code.indexOf('v10 ');
    const codeTo = code.indexOf(' = f(v130)');
    const wantCode = code.slice(codeFrom, codeTo);
    assert.deepEqual(await copied('pre', codeFrom, codeTo - code.indexOf('  v128 ')), { selected: wantCode, clipboard: wantCode });
    // A paragraph's lines are apart by <br>, which holds no text.
    const para = lines.join('\n');
    const wantPara = para.slice(para.indexOf('step 3 '), para.indexOf(' of the log: step 140'));
    const paraFrom = lines.slice(0, 3).join('').length + lines[3].indexOf('step');
    const paraTo = lines.slice(128, 140).join('').length + 'Line 140'.length;
    assert.deepEqual(await copied('#box > p', paraFrom, paraTo), { selected: wantPara, clipboard: wantPara });
    // What the message's own copy takes (its text as the browser reads it), and
    // the layout: the runs stand one under the other, as tall as the block
    // drawn as one.
    const layout = await copyPage.evaluate(() => {
      const box = document.getElementById('box');
      const pre = box.querySelector('pre');
      const p = box.querySelector(':scope > p');
      const quote = box.querySelector('blockquote p');
      const asOne = (el) => {
        const copy = el.cloneNode(true);
        for (const run of [...copy.querySelectorAll('.md-run')]) run.replaceWith(...run.childNodes);
        el.after(copy);
        const height = copy.getBoundingClientRect().height;
        copy.remove();
        return height;
      };
      return {
        text: box.innerText,
        heights: [pre, p, quote].map((el) => [el.getBoundingClientRect().height, asOne(el)]),
        runs: [pre, p, quote].map((el) => el.querySelectorAll('.md-run').length),
      };
    });
    assert.deepEqual(layout.runs, [3, 3, 2]);
    // (Within the rounding of a line's height to the layout's unit, a run's line by line.)
    for (const [inRuns, whole] of layout.heights) assert.ok(inRuns > 100 && Math.abs(inRuns - whole) < 1 + whole / 1000, `${inRuns} px in runs, ${whole} px as one: ${JSON.stringify(layout.heights)}`);
    assert.ok(layout.text.includes(code + '\n'), 'the code reads as written');
    assert.ok(layout.text.includes(lines.join('\n')), 'the paragraph reads as written');
    assert.ok(layout.text.includes(lines.slice(0, 70).join('\n')), 'the quote reads as written');
  } finally {
    await copyPage.close();
  }
});
