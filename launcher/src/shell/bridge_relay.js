// The relay, in the isolated world of the top frame only: the one place that can reach the
// message handler.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers &&
                  window.webkit.messageHandlers.zarvoBridge;
  if (!handler || window.top !== window) return;
  const reply = (message) => {
    document.dispatchEvent(new CustomEvent("zarvo-shell:reply", { detail: JSON.stringify(message) }));
  };
  document.addEventListener("zarvo-shell:call", (event) => {
    let call;
    try { call = JSON.parse(String(event.detail)); } catch (_) { return; }
    if (typeof call.id !== "number") return;
    handler.postMessage(JSON.stringify({ cmd: call.cmd, args: call.args })).then(
      (value) => reply({ id: call.id, ok: true, value: String(value) }),
      (error) => reply({ id: call.id, ok: false,
                         error: typeof error === "string" ? error
                              : String(error && error.message !== undefined ? error.message : error) }));
  });
})();
