// The bars around the composer: media settings for image and video models,
// the selected assets, the attachment preview; and the message actions.
const ChatBars = (() => {
const { html, raw, toHtml } = Html;
const { ic } = Icons;
const { S, writeStored, setState, setIn, removeFrom } = State;
const { removeMediaFromContext, setMediaContext } = ChatEvents;
const { copyText, onAction } = Dom;
const { toast } = Api;
const { render } = Shell;
const { nameMarkup } = Names;

const MEDIA_SETTINGS = {
  image_gen: [
    { key: 'ratio', label: 'Ratio', choices: ['1:1', '16:9', '9:16', '4:3', '3:4', '3:2', '2:3'] },
    { key: 'resolution', label: 'Resolution',
      choices: ['1024x1024', '1280x720', '720x1280', '1024x768', '768x1024', '1536x1024', '1024x1536'] },
    { key: 'count', label: 'Count', choices: ['1', '2', '3', '4'] },
  ],
  video_gen: [
    { key: 'duration', label: 'Duration', choices: ['5', '10', '15'], labels: ['5s', '10s', '15s'] },
    { key: 'ratio', label: 'Ratio', choices: ['16:9', '9:16', '1:1'] },
    { key: 'resolution', label: 'Resolution', choices: ['720p', '1080p'] },
  ],
};

function modelTypeOf(id) {
  const entry = S.models.find((m) => m && m.id === id);
  if (entry && entry.type) return entry.type;
  if (/imagine-image/.test(id || '')) return 'image_gen';
  if (/imagine-video/.test(id || '')) return 'video_gen';
  return 'chat';
}

function mediaBarMarkup() {
  const settings = MEDIA_SETTINGS[modelTypeOf(S.model)];
  if (!settings) return '';
  return html`${settings.map(
    (s) => html`<label class="media-setting">${s.label}
      <select data-change="media-setting" data-key="${s.key}">${s.choices.map(
        (choice, i) => html`<option value="${choice}"${S.mediaSettings[s.key] === choice ? raw(' selected') : ''}>${s.labels ? s.labels[i] : choice}</option>`)}</select></label>`)}`;
}

function refreshMediaBar() {
  const bar = document.getElementById('mediaBar');
  if (bar) bar.innerHTML = toHtml(mediaBarMarkup());
}

onAction('change', 'media-setting', (select) => {
  setIn('mediaSettings', select.dataset.key, select.value);
  writeStored('qvx_media_settings', JSON.stringify(S.mediaSettings));
});

function assetBarMarkup() {
  if (!S.selectedAssets.length) return '';
  const active = S.selectedAssets.filter((a) => a.inContext).length;
  return html`<span class="asset-count">${ic('image', 14)}${active}/${S.selectedAssets.length} active</span>
    ${S.selectedAssets.map(
      (a, i) => html`<div class="asset-thumb${a.inContext ? ' on' : ''}" data-click="asset-flip" data-index="${i}" role="button" tabindex="0"
        aria-pressed="${a.inContext ? 'true' : 'false'}" title="${a.inContext ? 'Click to exclude from context' : 'Click to include in context'}">
        ${a.type === 'video'
          ? html`<video src="${a.url}" muted preload="metadata"></video><span class="badge">VID</span>`
          : html`<img src="${a.thumb_url || a.url}" alt="" loading="lazy">`}
        ${a.inContext && html`<span class="asset-check">${ic('check', 12)}</span>`}
        <button class="asset-remove" data-click="asset-remove" data-index="${i}" title="Remove">${ic('xic', 10)}</button>
      </div>`)}`;
}

// Written only when it changes: the streaming redraw calls this every time. A
// focus inside the bar stays there: on the item of the same place (the next one
// after a removal), else the last one, else the composer.
function refreshAssetBar() {
  const bar = document.getElementById('assetBar');
  if (!bar) return;
  const markup = toHtml(assetBarMarkup());
  if (bar.shownMarkup === markup) return;
  const focusedThumb = bar.contains(document.activeElement) ? document.activeElement.closest('.asset-thumb') : null;
  bar.innerHTML = markup;
  bar.shownMarkup = markup;
  if (!focusedThumb) return;
  const thumbs = bar.querySelectorAll('.asset-thumb');
  const next = thumbs[Math.min(Number(focusedThumb.dataset.index), thumbs.length - 1)] || document.getElementById('composer');
  if (next) next.focus({ preventScroll: true });
}

// The toggles on the embeds show what their media items hold.
function refreshMediaToggles() {
  for (const toggle of document.querySelectorAll('.media-toggle')) {
    const msg = S.messages[Number(toggle.dataset.msg)];
    const item = msg && msg.media && msg.media[Number(toggle.dataset.media)];
    if (item) {
      toggle.classList.toggle('on', item.inContext);
      toggle.textContent = item.inContext ? 'In context' : 'Use in context';
    }
  }
}

// Sets whether a media URL is in context, for the bar and the toggles alike.
function setInContext(url, on, type) {
  setMediaContext(S, url, on, type);
  refreshContextMedia();
}

// Draws the asset bar and the embeds' toggles again.
function refreshContextMedia() {
  refreshAssetBar();
  refreshMediaToggles();
}

onAction('click', 'asset-flip', (thumb) => {
  const asset = S.selectedAssets[Number(thumb.dataset.index)];
  if (asset) setInContext(asset.url, !asset.inContext, asset.type);
});
onAction('click', 'asset-remove', (button, event) => {
  event.stopPropagation();
  removeMediaFromContext(S, Number(button.dataset.index));
  refreshContextMedia();
});

// --- Attachment ------------------------------------------------------------

const MAX_UPLOAD_BYTES = 52428800;

function uploadPreviewMarkup() {
  const file = S.uploadFile;
  if (!file) return '';
  const shown = S.uploadPreview
    ? html`<img src="${S.uploadPreview}" alt="">`
    : html`<span class="file-chip">${ic('video', 14)}${nameMarkup(file.name)} (${Math.round(file.size / 1024)} KB)</span>`;
  return html`${shown}<button class="btn-small" data-click="remove-upload">Remove</button>`;
}

function refreshUploadPreview() {
  const box = document.getElementById('uploadPreview');
  if (box) box.innerHTML = toHtml(uploadPreviewMarkup());
}

onAction('click', 'pick-file', () => {
  const input = document.getElementById('fileInput');
  if (input) input.click();
});
onAction('change', 'file-chosen', (input) => {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  if (file.size > MAX_UPLOAD_BYTES) {
    toast('File too large (max 50MB)', 'error');
    return;
  }
  setState({ uploadFile: file });
  setState({ uploadPreview: '' });
  refreshUploadPreview();
  if (file.type.startsWith('image/')) {
    const reader = new FileReader();
    reader.onload = () => {
      if (S.uploadFile !== file) return;
      setState({ uploadPreview: String(reader.result) });
      refreshUploadPreview();
    };
    reader.readAsDataURL(file);
  }
});
onAction('click', 'remove-upload', () => {
  setState({ uploadFile: null });
  setState({ uploadPreview: '' });
  refreshUploadPreview();
});

// --- Message actions -----------------------------------------------------

const msgActions = {
  target: null, // the .msg element the toolbar belongs to
  hideTimer: null,
  show(element) {
    clearTimeout(this.hideTimer);
    this.target = element;
    this.place();
  },
  place() {
    const bar = document.getElementById('msgActions');
    if (!bar || !this.target || !this.target.isConnected) return this.hide();
    const bubble = this.target.querySelector('.bubble');
    const box = bubble.getBoundingClientRect();
    bar.hidden = false;
    bar.classList.remove('flat');
    const width = bar.offsetWidth;
    let left = this.target.classList.contains('msg-user') ? box.left - 38 : box.right + 6;
    if (left + width > window.innerWidth) left = box.left - 38;
    let top = box.top;
    if (left < 4) {
      // No room beside the bubble (a wide bubble on a narrow window): the bar lies
      // flat on the label line above it, so it covers nothing of the bubble.
      bar.classList.add('flat');
      left = box.right - bar.offsetWidth;
      top = box.top - bar.offsetHeight - 2;
    }
    bar.style.left = Math.max(4, left) + 'px';
    bar.style.top = Math.max(4, top) + 'px';
  },
  hideSoon() {
    clearTimeout(this.hideTimer);
    this.hideTimer = setTimeout(() => {
      const bar = document.getElementById('msgActions');
      if (bar && !bar.matches(':hover')) this.hide();
    }, 120);
  },
  hide() {
    clearTimeout(this.hideTimer);
    const bar = document.getElementById('msgActions');
    if (bar) bar.hidden = true;
    this.target = null;
  },
  index() {
    return this.target ? Number(this.target.dataset.idx) : -1;
  },
};

// The bar shows for the hovered message and for the focused one; a focused
// message gets the bar right after it, so that Tab reaches its buttons next.
function attachMessageActions() {
  const list = document.getElementById('chatMessages');
  const bar = document.getElementById('msgActions');
  if (!list || !bar) return;
  msgActions.target = null;
  list.addEventListener('mouseover', (event) => {
    const element = event.target instanceof Element && event.target.closest('.msg');
    if (element) msgActions.show(element);
  });
  list.addEventListener('mouseleave', () => {
    if (!bar.contains(document.activeElement)) msgActions.hideSoon();
  });
  list.addEventListener('scroll', () => msgActions.target && msgActions.place());
  bar.addEventListener('mouseleave', () => bar.contains(document.activeElement) || msgActions.hide());
  list.addEventListener('focusin', (event) => {
    const element = event.target instanceof Element && event.target.matches('.msg') ? event.target : null;
    if (!element) return;
    element.after(bar);
    msgActions.show(element);
  });
  const leave = (event) => {
    const next = event.relatedTarget;
    if (next instanceof Node && (bar.contains(next) || (msgActions.target && msgActions.target.contains(next)))) return;
    if (!bar.matches(':hover')) msgActions.hide();
  };
  list.addEventListener('focusout', leave);
}

onAction('click', 'msg-copy', () => {
  const element = msgActions.target;
  if (element) copyText(element.querySelector('.bubble').innerText);
});
onAction('click', 'msg-exclude', () => {
  const msg = S.messages[msgActions.index()];
  if (!msg) return;
  msg.excluded = !msg.excluded;
  msgActions.hide();
  render();
});
onAction('click', 'msg-delete', () => {
  const i = msgActions.index();
  if (i < 0 || (S.streaming && i === S.messages.length - 1)) return;
  removeFrom('messages', i, 1);
  msgActions.hide();
  render();
});

return { modelTypeOf, mediaBarMarkup, refreshMediaBar, assetBarMarkup, refreshAssetBar, setInContext, uploadPreviewMarkup, msgActions, attachMessageActions };
})();
