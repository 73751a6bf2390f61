// The small Markdown dialect of chat messages. md(text, options) returns Markup.
// Link and media forms are found in the raw line, their URL checked raw and
// escaped afterwards for its attribute; everything else is escaped before the
// inline styles apply. options.mediaExtra(index) may add markup inside the
// index-th media embed of the text (the chat view's context toggles).
const Markdown = (() => {
const { esc, isSafeUrl, isVideoUrl, raw } = Html;

const MD_LINK_FORM = /(!?)\[([^\]]*)\]\(([^)\s]*)\)/g;

function mdInlineStyles(escaped) {
  return escaped
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/\*([^*]+)\*/g, '<em>$1</em>')
    .replace(/~~(.+?)~~/g, '<del>$1</del>');
}

function mdMediaEmbed(alt, url, extra) {
  const caption = alt ? `<div class="md-cap">${esc(alt)}</div>` : '';
  const media = isVideoUrl(url)
    ? `<video src="${esc(url)}" controls preload="metadata"></video>`
    : `<img src="${esc(url)}" alt="${esc(alt)}" loading="lazy" role="button" tabindex="0" data-click="lightbox" data-url="${esc(url)}">`;
  return `<div class="md-media">${media}${caption}${extra}</div>`;
}

function mdInline(line, ctx) {
  // Placeholders keep the built links out of the escaping and the styles.
  const built = [];
  const hold = (markup) => {
    built.push(markup);
    return `\u0000${built.length - 1}\u0000`;
  };
  const withForms = line.replace(MD_LINK_FORM, (whole, bang, label, url) => {
    if (!isSafeUrl(url)) return whole;
    if (bang) {
      const extra = ctx.mediaExtra ? String(ctx.mediaExtra(ctx.mediaCount) || '') : '';
      ctx.mediaCount++;
      return hold(mdMediaEmbed(label, url, extra));
    }
    return hold(`<a href="${esc(url)}" target="_blank" rel="noopener">${mdInlineStyles(esc(label))}</a>`);
  });
  return mdInlineStyles(esc(withForms)).replace(/\u0000(\d+)\u0000/g, (m, i) => built[Number(i)]);
}

// The cells of a table row: the pieces between "|" characters, trimmed. Only the
// pieces outside the row's first and last "|" are dropped; an empty cell inside
// stays a cell, so later cells keep their columns.
function mdTableCells(line) {
  const pieces = line.trim().split('|').map((cell) => cell.trim());
  pieces.shift(); // before the leading "|"
  if (pieces.length > 1 && pieces[pieces.length - 1] === '') pieces.pop(); // after a trailing "|"
  return pieces;
}

function md(text, options) {
  const ctx = { mediaExtra: options && options.mediaExtra, mediaCount: 0 };
  const out = [];
  let list = null; // 'ul' or 'ol'
  let table = null; // rows of cells
  let code = null; // { lang, lines }

  const closeList = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  const closeTable = () => {
    if (!table) return;
    const [head, , ...body] = table;
    const row = (cells, tag) => '<tr>' + cells.map((c) => `<${tag}>${mdInline(c, ctx)}</${tag}>`).join('') + '</tr>';
    out.push(
      '<div class="md-table"><table><thead>' + row(head, 'th') + '</thead><tbody>' +
        body.map((cells) => row(cells, 'td')).join('') + '</tbody></table></div>');
    table = null;
  };
  const emitCode = () => {
    out.push(
      `<div class="code-box"><div class="code-head"><span>${esc(code.lang || 'code')}</span>` +
        `<button class="code-copy" data-click="copy-code">Copy</button></div>` +
        `<pre><code>${code.lines.map(esc).join('\n')}</code></pre></div>`);
    code = null;
  };
  const openList = (kind) => {
    if (list === kind) return;
    closeList();
    out.push(`<${kind}>`);
    list = kind;
  };

  for (const line of String(text === null || text === undefined ? '' : text).split('\n')) {
    if (line.startsWith('```')) {
      if (code) {
        emitCode();
      } else {
        closeList();
        closeTable();
        code = { lang: line.slice(3).trim(), lines: [] };
      }
      continue;
    }
    if (code) {
      code.lines.push(line);
      continue;
    }
    const trimmed = line.trim();
    if (line.includes('|') && trimmed.startsWith('|')) {
      closeList();
      if (!table) table = [];
      table.push(mdTableCells(line));
      continue;
    }
    closeTable();
    let m;
    if ((m = /^(#{1,4})\s+(.*)$/.exec(line))) {
      closeList();
      out.push(`<h${m[1].length}>${mdInline(m[2], ctx)}</h${m[1].length}>`);
    } else if (/^-{3,}$/.test(trimmed)) {
      closeList();
      out.push('<hr>');
    } else if (/^>\s/.test(line)) {
      closeList();
      out.push(`<blockquote>${mdInline(line.slice(2), ctx)}</blockquote>`);
    } else if ((m = /^[-*]\s+(.*)$/.exec(line))) {
      openList('ul');
      out.push(`<li>${mdInline(m[1], ctx)}</li>`);
    } else if ((m = /^\d+\.\s+(.*)$/.exec(line))) {
      openList('ol');
      out.push(`<li>${mdInline(m[1], ctx)}</li>`);
    } else {
      closeList();
      if (trimmed !== '') out.push(`<p>${mdInline(line, ctx)}</p>`);
    }
  }
  if (code && code.lines.length > 0) emitCode();
  closeList();
  closeTable();
  return raw(out.join(''));
}

return { MD_LINK_FORM, mdInlineStyles, mdMediaEmbed, mdInline, mdTableCells, md };
})();
