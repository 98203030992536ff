// Shows the window once the page is up, as the real page does after its start-up.
const invoke = window.__SONAVEL__?.invoke;
if (invoke) {
  invoke("plugin:app-menu|show_window").catch((error) => console.error(String(error)));
}
