// Line drawings made for this program on a 24-unit grid, drawn in the current text colour.
const Icons = (() => {
const { raw } = Html;

const ICONS = {
  chat: '<path d="M6.5 4.5h11a3 3 0 0 1 3 3v7a3 3 0 0 1-3 3H11l-4.5 3.5v-3.5a3 3 0 0 1-3-3v-7a3 3 0 0 1 3-3z"/>',
  folder: '<path d="M3.5 6.5A1.5 1.5 0 0 1 5 5h4.5l2 2.5H19a1.5 1.5 0 0 1 1.5 1.5v8.5a1.5 1.5 0 0 1-1.5 1.5H5a1.5 1.5 0 0 1-1.5-1.5z"/><path d="M3.5 10.5h17"/>',
  activity: '<polyline points="2.5 13 6.5 13 9 7 12.5 18 15.5 10 17.5 13 21.5 13"/>',
  gear: '<circle cx="12" cy="12" r="2"/><circle cx="12" cy="12" r="6"/><path d="M12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.2 2.2M16.2 16.2l2.2 2.2M5.6 18.4l2.2-2.2M16.2 7.8l2.2-2.2"/>',
  server: '<rect x="3.5" y="4" width="17" height="6.5" rx="1.5"/><rect x="3.5" y="13.5" width="17" height="6.5" rx="1.5"/><path d="M7 7.25h.01M7 16.75h.01M11 7.25h6M11 16.75h6"/>',
  send: '<path d="M21 3 3 10l7.5 3.5L14 21z"/><path d="M21 3 10.5 13.5"/>',
  stop: '<rect x="6.5" y="6.5" width="11" height="11" rx="1.5"/>',
  menu: '<path d="M4 6.5h16M4 12h16M4 17.5h16"/>',
  xic: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  chevR: '<polyline points="9.5 5.5 16 12 9.5 18.5"/>',
  chevD: '<polyline points="5.5 9 12 15.5 18.5 9"/>',
  chevron: '<polyline points="5.5 9 12 15.5 18.5 9"/>',
  file: '<path d="M13.5 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8.5z"/><path d="M13.5 3v5.5H19"/>',
  copy: '<rect x="8.5" y="8.5" width="12" height="12" rx="2"/><path d="M15.5 8.5V5A1.5 1.5 0 0 0 14 3.5H5A1.5 1.5 0 0 0 3.5 5v9A1.5 1.5 0 0 0 5 15.5h3.5"/>',
  check: '<polyline points="4.5 12.5 9.5 17.5 19.5 6.5"/>',
  user: '<circle cx="12" cy="8.5" r="3.5"/><path d="M5 20a7 7 0 0 1 14 0"/>',
  logout: '<path d="M10 20.5H6A1.5 1.5 0 0 1 4.5 19V5A1.5 1.5 0 0 1 6 3.5h4"/><polyline points="15 8 19 12 15 16"/><path d="M19 12H10"/>',
  edit: '<path d="M15 4.5l4.5 4.5L9 19.5H4.5V15z"/><path d="M12.5 7l4.5 4.5"/>',
  save: '<path d="M5 3.5h11l4.5 4.5v11a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 19V5A1.5 1.5 0 0 1 5 3.5z"/><path d="M7.5 20.5v-6h9v6M8 3.5v4h6.5v-4"/>',
  brain: '<path d="M12 5.5v13"/><path d="M12 5.5A2.5 2.5 0 0 0 7.5 6.5 3 3 0 0 0 4.5 10.5 3 3 0 0 0 5 15.5 3 3 0 0 0 8.5 19 2.5 2.5 0 0 0 12 18.5"/><path d="M12 5.5A2.5 2.5 0 0 1 16.5 6.5 3 3 0 0 1 19.5 10.5 3 3 0 0 1 19 15.5 3 3 0 0 1 15.5 19 2.5 2.5 0 0 1 12 18.5"/><path d="M8 12.5a2.5 2.5 0 0 0 2.5-2.5M16 12.5a2.5 2.5 0 0 1-2.5-2.5"/>',
  wrench: '<path d="M20 6.3 16.6 9.6 14.4 7.4 17.7 4A5 5 0 0 0 11.1 10.8L4.9 16.9A1.5 1.5 0 0 0 7.1 19.1L13.2 12.9A5 5 0 0 0 20 6.3z"/>',
  dot: '<circle cx="12" cy="12" r="4" fill="currentColor"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>',
  plus: '<path d="M12 5.5v13M5.5 12h13"/>',
  note: '<path d="M5 4h14v10.5L14.5 20H5z"/><path d="M19 14.5h-4.5V20M8.5 8.5h7M8.5 12h4"/>',
  context: '<path d="M12 3.5 20.5 8 12 12.5 3.5 8z"/><path d="M3.5 12l8.5 4.5 8.5-4.5M3.5 16l8.5 4.5 8.5-4.5"/>',
  key: '<circle cx="7" cy="12" r="3.5"/><path d="M10.5 12H21M18 12v3.5M15 12v2.5"/>',
  trash: '<path d="M4 6.5h16M9.5 6.5v-2h5v2"/><path d="M6 6.5l1 13A1.5 1.5 0 0 0 8.5 21h7a1.5 1.5 0 0 0 1.5-1.5l1-13M10 10.5V17M14 10.5V17"/>',
  log: '<rect x="4.5" y="3.5" width="15" height="17" rx="1.5"/><path d="M8 8h8M8 12h8M8 16h5"/>',
  image: '<rect x="3.5" y="4.5" width="17" height="15" rx="1.5"/><circle cx="9" cy="9.5" r="1.5"/><polyline points="3.5 17 9 12.5 13 16 16 13.5 20.5 17.5"/>',
  upload: '<path d="M4 14.5v4A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5v-4"/><path d="M12 15.5V4M7.5 8.5 12 4l4.5 4.5"/>',
  video: '<rect x="3" y="6.5" width="12.5" height="11" rx="1.5"/><path d="M15.5 10.5l5.5-3v9l-5.5-3z"/>',
  refresh: '<path d="M4.5 12a7.5 7.5 0 0 1 14-3.75M19.5 12a7.5 7.5 0 0 1-14 3.75"/><polyline points="19.4 4.9 18.5 8.25 15.1 7.35"/><polyline points="4.6 19.1 5.5 15.75 8.9 16.65"/>',
  download: '<path d="M4 14.5v4A1.5 1.5 0 0 0 5.5 20h13a1.5 1.5 0 0 0 1.5-1.5v-4"/><path d="M12 4v11.5M7.5 11 12 15.5l4.5-4.5"/>',
  play: '<path d="M7.5 5v14l11.5-7z"/>',
  zap: '<polygon points="13.5 2.5 5 13.5 11.5 13.5 10.5 21.5 19 10.5 12.5 10.5"/>',
};

function ic(name, size) {
  const px = size || 18;
  return raw(
    `<svg class="ic" width="${px}" height="${px}" viewBox="0 0 24 24" fill="none" stroke="currentColor" ` +
      `stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${ICONS[name] || ''}</svg>`);
}

return { ic };
})();
