// Event delegation: one listener per event type on the document. An element
// names its handler in data-click, data-change, data-input, data-keydown or
// data-submit and carries what the handler needs in other data-* attributes.

const ACTION_TYPES = ['click', 'change', 'input', 'keydown', 'submit'];
const actionHandlers = { click: {}, change: {}, input: {}, keydown: {}, submit: {} };

// onAction('click', 'send', (element, event) => ...)
function onAction(type, name, handler) {
  actionHandlers[type][name] = handler;
}

function installDelegation() {
  for (const type of ACTION_TYPES) {
    document.addEventListener(type, (event) => {
      const target = event.target instanceof Element ? event.target : null;
      const element = target && target.closest(`[data-${type}]`);
      if (element) {
        const handler = actionHandlers[type][element.dataset[type]];
        if (handler) handler(element, event);
      }
      if (type === 'click') closePopoverOnOutsideClick(event);
    });
  }
}

function $(selector) {
  return document.querySelector(selector);
}

// Copies text, falling back to a selection copy where the clipboard interface
// is missing (pages opened from another machine are not a secure context).
function copyText(text) {
  const done = () => toast('Copied', 'success');
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done, () => selectionCopy(text) && done());
    return;
  }
  if (selectionCopy(text)) done();
  else toast('Copy failed', 'error');
}

function selectionCopy(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch (e) {
    ok = false;
  }
  area.remove();
  return ok;
}
