// A recording stand-in for the shell's page interface (window.zarvoShell) and helpers that load
// the launcher page into the fake document.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const { parseHtml } = require("./fake_dom.js");
const launcher = require("../../ui/launcher.js");

const UI_DIR = path.join(__dirname, "..", "..", "ui");

const DEFAULT_INFO = {
  install_dir: "/home/player/.local/share/Zarvo Online",
  build: "2026.12.30-r4411",
  seq: 12,
  launcher: "0.2.0",
  lang: null,
  os: "windows",
  autoplay: false,
  free: 52_400_000_000,
};

// answers: command name -> value, or function(args, shell) giving a value or a promise; a function that
// throws makes the command reject with what it threw.
class FakeShell {
  constructor(answers = {}) {
    this.calls = [];
    this.handlers = new Map();
    this.dialogCalls = [];
    this.answers = Object.assign(
      {
        info: () => Object.assign({}, DEFAULT_INFO),
        check: true,
        news: { news: { items: [] }, status: { ok: true, online: 5 } },
        play: null,
        set_lang: null,
        hd_pause: null,
        test_log: null,
        set_install_dir: (args) => args.dir,
        uninstall_data: null,
      },
      answers,
    );
    this.askAnswer = true;
    this.openAnswer = null;
    this.openFailure = null; // a text: the folder dialog rejects with it
    const shell = this;
    this.dialog = {
      ask(message, options) {
        shell.dialogCalls.push({ kind: "ask", message, options });
        return Promise.resolve(shell.askAnswer);
      },
      open(options) {
        shell.dialogCalls.push({ kind: "open", options });
        if (shell.openFailure !== null) return Promise.reject(shell.openFailure);
        return Promise.resolve(shell.openAnswer);
      },
    };
  }

  invoke(command, args = {}) {
    this.calls.push({ command, args });
    if (!Object.prototype.hasOwnProperty.call(this.answers, command)) {
      return Promise.reject("unknown command " + command);
    }
    const answer = this.answers[command];
    try {
      return Promise.resolve(typeof answer === "function" ? answer(args, this) : answer);
    } catch (reason) {
      return Promise.reject(reason);
    }
  }

  listen(event, handler) {
    if (!this.handlers.has(event)) this.handlers.set(event, []);
    this.handlers.get(event).push(handler);
    return Promise.resolve(() => {});
  }

  emit(event, payload) {
    for (const handler of this.handlers.get(event) || []) handler({ event, payload });
  }

  commands() {
    return this.calls.map((call) => call.command);
  }

  callsOf(command) {
    return this.calls.filter((call) => call.command === command);
  }
}

// A timer that runs only when the test says so.
class ManualTimer {
  constructor() {
    this.pending = [];
  }

  setTimeout(callback, delay) {
    this.pending.push({ callback, delay });
    return this.pending.length;
  }

  runAll() {
    const due = this.pending;
    this.pending = [];
    for (const entry of due) entry.callback();
  }
}

function loadDocument() {
  return parseHtml(fs.readFileSync(path.join(UI_DIR, "index.html"), "utf8"));
}

// Lets every queued promise reaction run.
async function settle(rounds = 20) {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

// Builds and starts a page on the fake document; returns everything a test needs.
async function startPage({ answers = {}, language = "tr-TR" } = {}) {
  const doc = loadDocument();
  const shell = new FakeShell(answers);
  const timer = new ManualTimer();
  const page = launcher.createPage({
    document: doc,
    shell,
    language,
    setTimeout: (callback, delay) => timer.setTimeout(callback, delay),
  });
  await page.start();
  await settle();
  const byId = (id) => doc.getElementById(id);
  return { doc, shell, timer, page, byId };
}

module.exports = { FakeShell, ManualTimer, loadDocument, settle, startPage, UI_DIR, DEFAULT_INFO };
