// Start-up and the handlers other code and the console may call by name.
(() => {
const { installDelegation } = Dom;
const { toast } = Api;
const { closeSidebar, navigate, openLightbox, render, startUp, toggleSidebar } = Shell;
const { sendMsg, stopChat } = ChatSend;
const { deleteSession, loadSession, newChat, qvxOpenToolbarPopover, setModelFromSelect } = Toolbar;
const { followWhenSeenAgain, noteSaved } = SessionSync;
const { S } = State;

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

installDelegation();
followWhenSeenAgain();
window.addEventListener('hashchange', () => render());
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => start());
else start();
})();
