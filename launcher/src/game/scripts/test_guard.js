// Injected in test mode: the game page under test never reaches the real game servers. WebSockets
// may only go to a loopback host (others go to ws://127.0.0.1:9/, which refuses), and fetches of
// the site's gateway or API, or of any "api." host, are rejected.
(function () {
  var siteHost = "__ZARVO_SITE_HOST__";
  var NativeWebSocket = window.WebSocket;
  var nativeFetch = window.fetch;

  function loopbackAddress(address) {
    try {
      var host = new URL(address, window.location.href).hostname;
      return host === "127.0.0.1" || host === "localhost" || host === "[::1]";
    } catch (unresolvable) {
      return false;
    }
  }

  function GuardedWebSocket(address, protocols) {
    if (!loopbackAddress(address)) {
      console.warn("test guard: WebSocket " + address + " blocked");
      address = "ws://127.0.0.1:9/";
    }
    return arguments.length > 1
      ? new NativeWebSocket(address, protocols)
      : new NativeWebSocket(address);
  }
  GuardedWebSocket.prototype = NativeWebSocket.prototype;
  GuardedWebSocket.CONNECTING = 0;
  GuardedWebSocket.OPEN = 1;
  GuardedWebSocket.CLOSING = 2;
  GuardedWebSocket.CLOSED = 3;
  window.WebSocket = GuardedWebSocket;

  var escapedHost = siteHost.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  var siteService = new RegExp(escapedHost + "/(gw|api)\\b");

  function blocked(text) {
    if (siteService.test(text)) {
      return true;
    }
    if (!/^https?:/i.test(text)) {
      return false;
    }
    try {
      return /^api\./.test(new URL(text).hostname);
    } catch (unparsable) {
      return false;
    }
  }

  window.fetch = function (input) {
    var text = input && input.url ? input.url : String(input);
    if (blocked(text)) {
      return Promise.reject(new TypeError("test guard: " + text));
    }
    return nativeFetch.apply(window, arguments);
  };
})();
