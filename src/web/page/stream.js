// The chat event stream: text is split into lines as it arrives, the last,
// incomplete piece waits for the next read; each "data: " line is one event.
const Stream = (() => {
function createLineSplitter() {
  let buffer = '';
  return {
    // Returns the lines completed by this piece of text.
    push(text) {
      buffer += text;
      const lines = buffer.split('\n');
      buffer = lines.pop();
      return lines;
    },
    // At the end of the stream the rest is handled too.
    finish() {
      const rest = buffer;
      buffer = '';
      return rest ? rest.split('\n') : [];
    },
  };
}

// The event of one line, or null for blank lines, other lines and broken JSON.
function parseEventLine(line) {
  if (!line.startsWith('data: ')) return null;
  try {
    const event = JSON.parse(line.slice(6));
    return event && typeof event === 'object' ? event : null;
  } catch (e) {
    return null;
  }
}

return { createLineSplitter, parseEventLine };
})();
