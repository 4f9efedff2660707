// The game window's page scripts (launcher/src/game/scripts) in a small fake page under node:vm:
// the zoConfig setter, navigator.standalone and zoApp, and the test guard's WebSocket and fetch
// rules.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const scripts = path.join(__dirname, "../../launcher/src/game/scripts");
const siteHost = "www.zarvoonline.test";

function source(name) {
  return fs
    .readFileSync(path.join(scripts, name), "utf8")
    .replace('"__ZARVO_SITE_HOST__"', JSON.stringify(siteHost));
}

// A page with the given address; `extra` adds or replaces globals.
function page(href, extra = {}) {
  class Navigator {}
  const context = { Navigator, navigator: new Navigator(), URL, Promise, TypeError, String };
  context.location = new URL(href);
  Object.assign(context, extra);
  context.window = vm.createContext(context);
  return context;
}

function run(context, name) {
  vm.runInContext(source(name), context);
  return context;
}

test("zoConfig under zarvo: gets the site's secure gateway and no asset base", () => {
  const window = run(page("zarvo://" + siteHost + "/oyna"), "game_config.js");
  const config = { gateway: "wss://elsewhere/", asset_base: "https://cdn/", other: 1 };
  vm.runInContext("window.zoConfig = config", Object.assign(window, { config }));
  const read = vm.runInContext("window.zoConfig", window);
  assert.equal(read, config);
  assert.equal(read.gateway, "wss://" + siteHost + "/gw/");
  assert.equal(read.asset_base, "");
  assert.equal(read.other, 1);
});

test("zoConfig under https: only loses its asset base; other values are stored unchanged", () => {
  const window = run(page("https://" + siteHost + "/oyna"), "game_config.js");
  assert.equal(vm.runInContext("window.zoConfig", window), null);
  window.config = { gateway: "wss://x/", asset_base: "https://cdn/" };
  vm.runInContext("window.zoConfig = config", window);
  assert.equal(window.config.gateway, "wss://x/");
  assert.equal(window.config.asset_base, "");
  vm.runInContext("window.zoConfig = 5", window);
  assert.equal(vm.runInContext("window.zoConfig", window), 5);
  vm.runInContext("window.zoConfig = null", window);
  assert.equal(vm.runInContext("window.zoConfig", window), null);
});

test("the page is told it runs standalone in the desktop program", () => {
  const window = run(page("https://" + siteHost + "/oyna"), "game_config.js");
  assert.equal(vm.runInContext("navigator.standalone", window), true);
  assert.equal(vm.runInContext("JSON.stringify(window.zoApp)", window), '{"desktop":1}');
});

function guardedPage() {
  const sockets = [];
  const fetches = [];
  const warnings = [];
  function WebSocket(...args) {
    sockets.push(args);
    this.args = args;
  }
  WebSocket.prototype.marker = "native";
  const context = page("https://" + siteHost + "/oyna", {
    WebSocket,
    fetch: (...args) => {
      fetches.push(args);
      return Promise.resolve("fetched");
    },
    console: { warn: (text) => warnings.push(text) },
  });
  run(context, "test_guard.js");
  return { context, sockets, fetches, warnings };
}

test("the test guard lets WebSockets reach loopback hosts only", () => {
  const { context, sockets, warnings } = guardedPage();
  vm.runInContext(
    `new WebSocket("ws://127.0.0.1:5/gw");
     new WebSocket("ws://localhost:5/", ["p"]);
     new WebSocket("ws://[::1]:5/");
     new WebSocket("wss://${siteHost}/gw/");
     new WebSocket("::bad::");`,
    context,
  );
  assert.deepEqual(JSON.parse(JSON.stringify(sockets)), [
    ["ws://127.0.0.1:5/gw"],
    ["ws://localhost:5/", ["p"]],
    ["ws://[::1]:5/"],
    ["ws://127.0.0.1:9/"],
    ["ws://127.0.0.1:9/"],
  ]);
  assert.deepEqual(warnings, [
    "test guard: WebSocket wss://" + siteHost + "/gw/ blocked",
    "test guard: WebSocket ::bad:: blocked",
  ]);
  assert.equal(vm.runInContext("WebSocket.OPEN + WebSocket.CLOSED", context), 4);
  assert.equal(vm.runInContext("WebSocket.prototype.marker", context), "native");
});

test("the test guard rejects fetches of the site's gateway and API and of api. hosts", async () => {
  const { context, fetches } = guardedPage();
  for (const address of [
    "https://" + siteHost + "/gw/x",
    "https://" + siteHost + "/api",
    "https://api.example.test/v1",
  ]) {
    context.address = address;
    await assert.rejects(vm.runInContext("fetch(address)", context), {
      name: "TypeError",
      message: "test guard: " + address,
    });
  }
  context.request = { url: "https://" + siteHost + "/api/y" };
  await assert.rejects(vm.runInContext("fetch(request)", context), /test guard/);
  for (const address of ["https://" + siteHost + "/gwx", "https://" + siteHost + "/assets/a.png", "ws://api.x/"]) {
    context.address = address;
    assert.equal(await vm.runInContext("fetch(address, {method: 'GET'})", context), "fetched");
  }
  assert.equal(fetches.length, 3);
  assert.equal(JSON.stringify(fetches[0][1]), '{"method":"GET"}');
});

function mutedPage() {
  const connections = [];
  class AudioContext {
    constructor(options) {
      this.options = options;
    }
    get destination() {
      return "speakers";
    }
    createGain() {
      const node = { gain: { value: 1 }, connect: (target) => connections.push([node, target]) };
      return node;
    }
  }
  class HTMLMediaElement {
    constructor() {
      this.muted = false;
      this.volume = 1;
      this.played = 0;
    }
    play() {
      this.played += 1;
      return "playing";
    }
  }
  const listeners = {};
  const document = {
    addEventListener: (name, listener, capture) => {
      listeners[name] = { listener, capture };
    },
  };
  const context = page("https://" + siteHost + "/oyna", { AudioContext, HTMLMediaElement, document });
  run(context, "mute.js");
  return { context, connections, listeners, HTMLMediaElement };
}

test("the mute script routes every audio context into a silent gain node", () => {
  const { context, connections } = mutedPage();
  const audio = vm.runInContext("new AudioContext({ sampleRate: 8000 })", context);
  assert.equal(audio.options.sampleRate, 8000);
  assert.equal(connections.length, 1);
  const [gain, target] = connections[0];
  assert.equal(gain.gain.value, 0);
  assert.equal(target, "speakers");
  assert.equal(audio.destination, gain);
  assert.equal(vm.runInContext("window.webkitAudioContext === window.AudioContext", context), true);
});

test("the mute script silences media elements before they play and when they change", () => {
  const { context, listeners, HTMLMediaElement } = mutedPage();
  const element = new HTMLMediaElement();
  assert.equal(vm.runInContext("(element) => element.play()", context)(element), "playing");
  assert.equal(element.played, 1);
  assert.equal(element.muted, true);
  assert.equal(element.volume, 0);
  assert.deepEqual(Object.keys(listeners).sort(), ["loadstart", "play", "playing", "volumechange"]);
  const other = new HTMLMediaElement();
  listeners.volumechange.listener({ target: other });
  assert.equal(other.muted, true);
  assert.equal(other.volume, 0);
  assert.equal(listeners.play.capture, true);
  listeners.play.listener({ target: {} }); // not a media element: left alone
});
