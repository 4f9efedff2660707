// Runs in the game page's main frame before the page's own scripts, at every load. It tells the
// page that it runs in the desktop program and keeps the page's configuration on the program's
// own origin: whatever the page assigns to `zoConfig` loses its asset base, so assets come back
// to the program, and under the "zarvo:" scheme it gets the site's secure gateway.
(function () {
  var siteHost = "__ZARVO_SITE_HOST__";

  try {
    Object.defineProperty(Navigator.prototype, "standalone", {
      configurable: true,
      get: function () {
        return true;
      },
    });
  } catch (ignored) {
    // A page that froze the prototype keeps its own value.
  }

  var config = null;
  Object.defineProperty(window, "zoConfig", {
    configurable: true,
    get: function () {
      return config;
    },
    set: function (value) {
      if (value !== null && typeof value === "object") {
        if (window.location.protocol === "zarvo:") {
          value.gateway = "wss://" + siteHost + "/gw/";
        }
        value.asset_base = "";
      }
      config = value;
    },
  });

  window.zoApp = { desktop: 1 };
})();
