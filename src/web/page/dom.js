// Event delegation: one listener per event type on the document. An element
// names its handler in data-click, data-change, data-input, data-keydown or
// data-submit and carries what the handler needs in other data-* attributes.
const Dom = (() => {
const { toast } = Api;

const ACTION_TYPES = ['click', 'change', 'input', 'keydown', 'submit'];
const actionHandlers = { click: {}, change: {}, input: {}, keydown: {}, submit: {} };

// onAction('click', 'send', (element, event) => ...)
function onAction(type, name, handler) {
  actionHandlers[type][name] = handler;
}

// Installs the listeners. page.afterClick(event) runs after every click's
// handler; page.escape(event) is asked to close what is open on Escape and
// returns whether it closed something.
function installDelegation(page) {
  for (const type of ACTION_TYPES) {
    document.addEventListener(type, (event) => {
      const target = event.target instanceof Element ? event.target : null;
      const element = target && target.closest(`[data-${type}]`);
      if (element) {
        const handler = actionHandlers[type][element.dataset[type]];
        if (handler) handler(element, event);
      }
      if (type === 'click' && page.afterClick) page.afterClick(event);
      if (type === 'keydown' && !event.defaultPrevented) keyboardAction(event, page);
    });
  }
}

// Elements that act on a click but are not buttons (role="button" with a
// tabindex) answer Enter and Space like buttons do.
function keyboardAction(event, page) {
  if (event.key === 'Escape') {
    if (page.escape && page.escape(event)) event.preventDefault();
    return;
  }
  if (event.key !== 'Enter' && event.key !== ' ') return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || !target.matches('[role="button"][data-click]')) return;
  event.preventDefault();
  target.click();
}

// --- Focus across renders ---------------------------------------------------

const FOCUS_ATTRIBUTES = ['data-click', 'data-change', 'data-input', 'data-keydown', 'data-path', 'data-name',
  'data-index', 'data-key', 'data-pop', 'data-route', 'data-tab', 'data-filter', 'data-node', 'data-idx'];

// The caret and selection of a text field, or null for other elements.
function selectionOf(element) {
  if (!(element instanceof HTMLTextAreaElement || element instanceof HTMLInputElement)) return null;
  try {
    if (element.selectionStart === null) return null;
    return { value: element.value, start: element.selectionStart, end: element.selectionEnd, direction: element.selectionDirection };
  } catch (e) {
    return null; // a field type without a caret
  }
}

// Where the focus is, to find it again in freshly built markup: the element, a
// selector for it and, in a text field, the caret; null when the focus is on
// nothing of the page.
function focusedPlace() {
  const element = document.activeElement;
  if (!element || element === document.body || !element.closest('#app')) return null;
  const selection = selectionOf(element);
  if (element.id) return { element, selector: '#' + CSS.escape(element.id), selection };
  const named = FOCUS_ATTRIBUTES.filter((a) => element.hasAttribute(a))
    .map((a) => `[${a}="${CSS.escape(element.getAttribute(a))}"]`);
  return named.length ? { element, selector: element.tagName.toLowerCase() + named.join(''), selection } : null;
}

// Puts the focus back where focusedPlace() found it, with the caret where it
// was when the field holds the same text; false when that element is gone or
// hidden. An element that kept the focus is left alone (looking again would
// cost a layout).
function restoreFocus(focused) {
  if (!focused) return false;
  if (focused.element.isConnected && document.activeElement === focused.element) return true;
  const element = document.querySelector(focused.selector);
  if (!element || element.closest('[hidden]') || !element.getClientRects().length) return false;
  element.focus({ preventScroll: true });
  const was = focused.selection;
  if (was && element.value === was.value) {
    try {
      element.setSelectionRange(was.start, was.end, was.direction);
    } catch (e) {
      // The new element has no caret: the focus is enough.
    }
  }
  return document.activeElement === element;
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

return { onAction, installDelegation, focusedPlace, restoreFocus, copyText };
})();
