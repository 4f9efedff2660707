// The page interface, in the page's main world. It talks to the relay with DOM events on
// `document` that carry JSON text only, so nothing of one world's objects leaks into the other.
(() => {
  "use strict";
  if (window.zarvoShell) return;
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;

  document.addEventListener("zarvo-shell:reply", (event) => {
    let message;
    try { message = JSON.parse(String(event.detail)); } catch (_) { return; }
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    if (message.ok) {
      let value = null;
      try { value = JSON.parse(message.value); } catch (_) { value = null; }
      call.resolve(value);
    } else {
      call.reject(String(message.error));
    }
  });

  document.addEventListener("zarvo-shell:event", (event) => {
    let message;
    try { message = JSON.parse(String(event.detail)); } catch (_) { return; }
    for (const id of message.ids || []) {
      const listener = listeners.get(id);
      if (!listener || listener.event !== message.event) continue;
      try {
        listener.handler({ event: message.event, id, payload: message.payload });
      } catch (error) {
        setTimeout(() => { throw error; });
      }
    }
  });

  function invoke(command, args = {}) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      let detail;
      try {
        detail = JSON.stringify({ id, cmd: String(command), args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error && error.message ? error.message : error));
        return;
      }
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent("zarvo-shell:call", { detail }));
    });
  }

  async function listen(event, handler) {
    if (typeof handler !== "function") throw "listen: the handler is not a function";
    const id = nextListener++;
    const name = String(event);
    listeners.set(id, { event: name, handler });
    try {
      await invoke("plugin:event|listen", { event: name, handler: id });
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
    return () => {
      if (listeners.delete(id)) {
        invoke("plugin:event|unlisten", { event: name, eventId: id }).catch(() => {});
      }
    };
  }

  function ask(message, options = {}) {
    const o = typeof options === "string" ? { title: options } : (options || {});
    return invoke("plugin:dialog|message", {
      message: String(message),
      title: o.title === undefined ? null : String(o.title),
      kind: o.kind === undefined ? null : String(o.kind),
    });
  }

  function open(options = {}) {
    const o = options || {};
    return invoke("plugin:dialog|open", {
      directory: o.directory === undefined ? false : !!o.directory,
      multiple: !!o.multiple,
      title: o.title === undefined ? null : String(o.title),
      defaultPath: o.defaultPath === undefined || o.defaultPath === null ? null : String(o.defaultPath),
    });
  }

  const shell = Object.freeze({
    invoke,
    listen,
    dialog: Object.freeze({ ask, open }),
  });
  Object.defineProperty(window, "zarvoShell", { value: shell, enumerable: true });
})();
