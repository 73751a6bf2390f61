// The page's entry: it wires the views into the frame of shell.js, gives the
// parts of the page what they need of later parts (the chat view its toolbar
// and nodes panel, the keyboard what Escape closes), names the handlers other
// code and the console may call, and starts the page.
(() => {
const { installDelegation } = Dom;
const { toast } = Api;
const { S } = State;
const { closeLightbox, closeSidebar, navigate, openLightbox, render, startUp, toggleSidebar, useViews } = Shell;
const { followWhenSeenAgain, noteSaved } = SessionSync;
const { refreshMediaBar } = ChatBars;
const { renderChat, setupChat } = Chat;
const { sendMsg, stopChat } = ChatSend;
const {
  closeOpenPopover, closePopoverOnOutsideClick, deleteSession, loadSession, newChat, qvxOpenToolbarPopover,
  renderToolbar, restoreOpenPopover, setModelFromSelect, updateModelSelects,
} = Toolbar;
const { hideNodesPanel, loadNodes, renderNodesPanel, showNodesPanel } = Nodes;
const { assetsShown, renderAssets } = Assets;
const { renderTools, toolsShown } = Tools;
const { renderFiles, setupFiles } = Files;
const { renderUsage } = Usage;
const { logsShown, renderLogs } = Logs;
const { followStatus, refreshAccountSection, renderSettings } = Settings;
const { renderServers } = Servers;

// The chat view with its toolbar and, while linked, the nodes panel beside it.
const chatView = {
  render: () => renderChat(renderToolbar(), S.connected ? renderNodesPanel() : ''),
  setup() {
    setupChat();
    restoreOpenPopover();
    if (S.connected && !S.nodesLoaded) loadNodes();
  },
  statusChanged() {
    updateModelSelects();
    refreshMediaBar();
  },
  // A chat being streamed keeps its layout; the panel follows at the next render.
  linkChanged() {
    if (S.streaming) return;
    if (S.connected) showNodesPanel();
    else hideNodesPanel();
  },
};

useViews({
  '/': chatView,
  '/assets': { render: renderAssets, shown: assetsShown },
  '/tools': { render: renderTools, shown: toolsShown },
  '/files': { render: renderFiles, setup: setupFiles },
  '/usage': { render: renderUsage },
  '/logs': { render: renderLogs, shown: logsShown },
  '/servers': { render: renderServers, linkChanged: () => render() },
  '/settings': { render: renderSettings, statusPolled: followStatus, statusChanged: updateModelSelects, linkChanged: refreshAccountSection },
});

// Escape closes what is open, the topmost first: the lightbox, a popover, the
// drawer. Returns whether it closed something.
function closeTopmost() {
  const box = document.querySelector('.lightbox');
  if (box) {
    closeLightbox(box);
  } else if (S.openPopover) {
    const id = S.openPopover;
    closeOpenPopover();
    const opener = document.querySelector(`[data-pop="${id}"]`);
    if (opener) opener.focus();
  } else if (S.sidebarOpen) {
    closeSidebar(true);
  } else {
    return false;
  }
  return true;
}

Object.assign(window, {
  render,
  navigate,
  toggleSidebar,
  closeSidebar,
  openLightbox,
  qvxOpenToolbarPopover,
  setModelFromSelect,
  loadSession,
  deleteSession,
  newChat,
  sendMsg,
  stopChat,
  toast,
});

// The session the server started with is followed from start-up on.
function start() {
  startUp().then(() => noteSaved(S.session));
}

installDelegation({ afterClick: closePopoverOnOutsideClick, escape: closeTopmost });
followWhenSeenAgain();
window.addEventListener('hashchange', () => render());
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => start());
else start();
})();
