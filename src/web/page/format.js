// Number, date and size formatters shared by the views.
const Format = (() => {
function fmtNum(n) {
  if (n === null || n === undefined || n === '') return '--';
  const value = Number(n);
  if (Number.isNaN(value)) return '--';
  if (value >= 1000000) return (value / 1000000).toFixed(1) + 'M';
  if (value >= 1000) return (value / 1000).toFixed(1) + 'k';
  return String(value);
}

function fmtDate(seconds) {
  return new Date(seconds * 1000).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

function fmtTime(seconds) {
  return new Date(seconds * 1000).toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit' });
}

function formatFileSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + 'B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + 'KB';
  return (n / (1024 * 1024)).toFixed(1) + 'MB';
}

// nowSeconds is for tests; the page passes nothing and gets the clock.
function timeAgo(seconds, nowSeconds) {
  const now = nowSeconds === undefined ? Date.now() / 1000 : nowSeconds;
  const age = Math.max(0, Math.floor(now - seconds));
  if (age < 60) return age + 's ago';
  if (age < 3600) return Math.floor(age / 60) + 'm ago';
  if (age < 86400) return Math.floor(age / 3600) + 'h ago';
  return Math.floor(age / 86400) + 'd ago';
}

// The first `limit` characters followed by "..." when the text is longer.
function cutText(text, limit) {
  const s = String(text);
  return s.length > limit ? s.slice(0, limit) + '...' : s;
}

// "Generating with deze-4" style short model names: the first `parts`
// dash-separated pieces of an id.
function shortModel(id, parts) {
  return String(id || '').split('-').slice(0, parts).join('-');
}

// "1 message", "2 messages".
function countText(n, word) {
  return n + ' ' + word + (n === 1 ? '' : 's');
}

return { fmtNum, fmtDate, fmtTime, formatFileSize, timeAgo, cutText, shortModel, countText };
})();
