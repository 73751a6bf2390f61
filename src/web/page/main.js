// Start-up and the handlers other code and the console may call by name.
(() => {
const { installDelegation } = Dom;
const { toast } = Api;
const { closeSidebar, navigate, openLightbox, render, startUp, toggleSidebar } = Shell;
const { sendMsg, stopChat } = ChatSend;
const { deleteSession, loadSession, newChat, qvxOpenToolbarPopover, setModelFromSelect } = Toolbar;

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

installDelegation();
window.addEventListener('hashchange', () => render());
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => startUp());
else startUp();
})();
