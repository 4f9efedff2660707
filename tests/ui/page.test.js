// The page logic of launcher.js on the real markup, driven through a fake page interface.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { TEXT } = require("../../ui/launcher.js");
const { startPage, settle, DEFAULT_INFO } = require("./fake_shell.js");

const READY = { phase: "ready", done: 0, total: 0, speed: 0, build: "2026.12.30-r4411", seq: 12, files: 0 };

function readyWith(summary) {
  return Object.assign({}, READY, { msg: JSON.stringify(Object.assign({ downloaded: 0, repaired: 0, offline: false, ms: 5, files: 9 }, summary)) });
}

async function reportOf(harness, tag = "t") {
  await harness.page.report(tag);
  const calls = harness.shell.callsOf("test_log");
  const msg = calls[calls.length - 1].args.msg;
  const space = msg.indexOf(" ");
  return { tag: msg.slice(0, space), shown: JSON.parse(msg.slice(space + 1)) };
}

test("start-up asks for info, then starts a check and fetches the news", async () => {
  const harness = await startPage();
  const { shell, byId } = harness;
  assert.deepEqual([...shell.handlers.keys()].sort(), ["hd", "launcher-update", "launcher-update-failed", "patch", "recheck"]);
  assert.deepEqual(shell.commands(), ["info", "check", "news"]);
  assert.deepEqual(shell.callsOf("check")[0].args, { repair: false });
  assert.equal(byId("lver").textContent, "0.2.0");
  assert.equal(byId("folder").textContent, DEFAULT_INFO.install_dir);
  assert.equal(byId("folder").title, DEFAULT_INFO.install_dir);
  assert.equal(byId("folder2").textContent, DEFAULT_INFO.install_dir);
  assert.equal(byId("free").textContent, "52.40 GB");
  assert.equal(byId("build").textContent, "2026.12.30");
  assert.equal(byId("playBtn").disabled, true);
  assert.equal(byId("repairBtn").disabled, true);
  assert.equal(byId("pickBtn").disabled, true);
  assert.equal(byId("settingsBtn").disabled, false);
  assert.equal(byId("removeBtn").disabled, false);
  assert.equal(byId("srvText").textContent, "Sunucu açık · 5 çevrimiçi");
  assert.equal(byId("srvDot").className, "dot on");
});

test("the listeners are in place before the first command", async () => {
  let listenersAtInfo = -1;
  await startPage({
    answers: {
      info: (_, shell) => {
        listenersAtInfo = shell.handlers.size;
        return Object.assign({}, DEFAULT_INFO);
      },
    },
  });
  assert.equal(listenersAtInfo, 5);
});

test("the language comes from the saved choice, else from the web view", async () => {
  const cases = [
    [{ lang: "en" }, "tr-TR", "en", "TR", "Game version"],
    [{ lang: null }, "tr-TR", "tr", "EN", "Oyun sürümü"],
    [{ lang: null }, "de-DE", "en", "TR", "Game version"],
    [{ lang: null }, "", "tr", "EN", "Oyun sürümü"],
    [{ lang: "fr" }, "de-DE", "en", "TR", "Game version"],
  ];
  for (const [info, language, chosen, button, label] of cases) {
    const harness = await startPage({ answers: { info: () => Object.assign({}, DEFAULT_INFO, info) }, language });
    assert.equal(harness.doc.documentElement.lang, chosen, JSON.stringify(info) + " " + language);
    assert.equal(harness.byId("langBtn").textContent, button);
    const { shown } = await reportOf(harness);
    assert.equal(shown.labels[2], label);
    const on = harness.doc.querySelectorAll("[data-lang]").filter((b) => b.classList.contains("on"));
    assert.deepEqual(on.map((b) => b.getAttribute("data-lang")), [chosen]);
  }
});

test("a failing info still lets the page start in the web view's language", async () => {
  const harness = await startPage({
    answers: {
      info: () => {
        throw "bridge down";
      },
    },
    language: "en-US",
  });
  assert.equal(harness.doc.documentElement.lang, "en");
  assert.deepEqual(harness.shell.commands(), ["info", "check", "news"]);
});

test("every phase renders its line, detail, bar and buttons", async () => {
  const harness = await startPage({ language: "en-US" });
  const { shell, byId } = harness;
  const cases = [
    [{ phase: "query", build: "2027.01.01-r5000" }, "Checking version…", "", "", true, true],
    [
      { phase: "download", done: 40_000_000, total: 100_000_000, speed: 2_500_000, build: "x", seq: 1, files: 0, msg: "" },
      "Downloading patch · 40 %",
      "2.5 MB/s · 40.0 MB / 100.0 MB · 60.0 MB left",
      "",
      true,
      true,
    ],
    [{ phase: "verify", done: 50, total: 100, speed: 30 }, "Verifying files · 50 %", "0.0 MB/s · 1 KB / 1 KB", "", true, true],
    [{ phase: "repair", done: 1, total: 4, files: 1 }, "Repairing damaged files · 25 %", "1 KB / 1 KB", "", true, true],
    [readyWith({ repaired: 3, downloaded: 5_000_000 }), "The game is up to date. Have fun!", "3 files repaired.", "ok", false, false],
    [readyWith({ offline: true }), "Patch server unreachable; using the installed version.", "", "ok", false, false],
    [{ phase: "error", msg: "disk: full (needs 1500 MB, 200 MB free in C:\\Games)" }, TEXT.en.errDisk.replace("{e}", "needs 1.50 GB, 200.0 MB free"), "", "err", false, false],
  ];
  for (const [payload, line, detail, cls, playDisabled, repairDisabled] of cases) {
    shell.emit("patch", payload);
    await settle();
    assert.equal(byId("phase").textContent, line, payload.phase);
    assert.equal(byId("pdetail").textContent, detail, payload.phase);
    assert.equal(byId("phase").className, cls, payload.phase);
    assert.equal(byId("phase").title, line, payload.phase);
    assert.equal(byId("playBtn").disabled, playDisabled, payload.phase);
    assert.equal(byId("repairBtn").disabled, repairDisabled, payload.phase);
    assert.equal(byId("pickBtn").disabled, repairDisabled, payload.phase);
  }
  assert.equal(byId("build").textContent, "2026.12.30");
  shell.emit("patch", { phase: "query" });
  assert.equal(byId("fill").classList.contains("indet"), true);
  shell.emit("patch", { phase: "download", done: 1, total: 4 });
  assert.equal(byId("fill").classList.contains("indet"), false);
  assert.equal(byId("fill").style.width, "25%");
});

test("phase ready asks for info again", async () => {
  const harness = await startPage();
  const before = harness.shell.callsOf("info").length;
  harness.shell.emit("patch", readyWith({}));
  await settle();
  assert.equal(harness.shell.callsOf("info").length, before + 1);
});

test("after an error Play turns into Retry, also across a language switch", async () => {
  const harness = await startPage();
  const { shell, byId } = harness;
  shell.emit("patch", { phase: "error", msg: "offline: version server: refused" });
  assert.equal(byId("playBtn").textContent, "TEKRAR DENE");
  assert.equal(byId("playBtn").disabled, false);
  assert.equal(byId("phase").textContent, TEXT.tr.errOffline);
  byId("langBtn").click();
  assert.equal(byId("playBtn").textContent, "RETRY");
  assert.equal(byId("phase").textContent, TEXT.en.errOffline);
  assert.deepEqual(shell.callsOf("set_lang").map((c) => c.args), [{ lang: "en" }]);
  const checks = shell.callsOf("check").length;
  byId("playBtn").click();
  await settle();
  assert.deepEqual(shell.callsOf("check").slice(checks).map((c) => c.args), [{ repair: false }]);
  assert.equal(shell.callsOf("play").length, 0);
  assert.equal(byId("playBtn").textContent, "PLAY");
  assert.equal(byId("playBtn").disabled, true);
});

test("Play opens the game and a failing play shows the error", async () => {
  const harness = await startPage({
    answers: {
      play: () => {
        throw "not ready";
      },
    },
    language: "en",
  });
  const { shell, byId } = harness;
  shell.emit("patch", readyWith({}));
  byId("playBtn").click();
  await settle();
  assert.equal(shell.callsOf("play").length, 1);
  assert.equal(byId("phase").textContent, "Error: not ready");
  assert.equal(byId("phase").className, "err");
  assert.equal(byId("playBtn").textContent, "RETRY");
});

test("Repair starts a check with repair on", async () => {
  const harness = await startPage();
  harness.shell.emit("patch", readyWith({}));
  harness.byId("repairBtn").click();
  await settle();
  assert.deepEqual(harness.shell.callsOf("check").map((c) => c.args), [{ repair: false }, { repair: true }]);
});

test("a check refused as busy says so and keeps the buttons off until the next event", async () => {
  const harness = await startPage({ answers: { check: false }, language: "en" });
  const { shell, byId } = harness;
  assert.equal(byId("phase").textContent, "Error: Another task is running.");
  assert.equal(byId("phase").className, "err");
  assert.equal(byId("playBtn").disabled, true);
  assert.equal(byId("playBtn").textContent, "PLAY");
  shell.emit("patch", readyWith({}));
  assert.equal(byId("playBtn").disabled, false);
});

test("a rejected check shows its failure and leaves the page in retry mode", async () => {
  const harness = await startPage({
    answers: {
      check: () => {
        throw "missing argument repair";
      },
    },
    language: "en",
  });
  assert.equal(harness.byId("phase").textContent, "Error: missing argument repair");
  assert.equal(harness.byId("playBtn").textContent, "RETRY");
  assert.equal(harness.byId("playBtn").disabled, false);
});

test("autoplay plays once, 1.5 s after the first ready", async () => {
  const harness = await startPage({ answers: { info: () => Object.assign({}, DEFAULT_INFO, { autoplay: true }) } });
  const { shell, timer } = harness;
  shell.emit("patch", { phase: "query" });
  assert.equal(timer.pending.length, 0);
  shell.emit("patch", readyWith({}));
  assert.deepEqual(timer.pending.map((p) => p.delay), [1500]);
  assert.equal(shell.callsOf("play").length, 0);
  timer.runAll();
  await settle();
  assert.equal(shell.callsOf("play").length, 1);
  shell.emit("patch", readyWith({}));
  assert.equal(timer.pending.length, 0);
});

test("a failing autoplay is not shown", async () => {
  const harness = await startPage({
    answers: {
      info: () => Object.assign({}, DEFAULT_INFO, { autoplay: true }),
      play: () => {
        throw "not ready";
      },
    },
    language: "en",
  });
  harness.shell.emit("patch", readyWith({}));
  harness.timer.runAll();
  await settle();
  assert.equal(harness.byId("phase").textContent, "The game is up to date. Have fun!");
});

test("the background download line shows, pauses and resumes", async () => {
  const harness = await startPage({ language: "en" });
  const { shell, byId } = harness;
  assert.equal(byId("hdLine").hidden, true);
  shell.emit("hd", { done: 0, total: 0, speed: 0, paused: false, finished: false });
  assert.equal(byId("hdLine").hidden, true);
  shell.emit("hd", { done: 999, total: 1000, speed: 0, groups: 3, complete: 1, group: "g", paused: false, finished: false, error: "" });
  assert.equal(byId("hdLine").hidden, false);
  assert.equal(byId("hdText").textContent, "Remaining game files: 99 % · 1 KB / 1 KB");
  assert.equal(byId("hdBtn").textContent, "Pause");
  byId("hdBtn").click();
  assert.deepEqual(shell.callsOf("hd_pause").map((c) => c.args), [{ paused: true }]);
  assert.equal(byId("hdText").textContent, "Remaining game files: 99 % (paused) · 1 KB / 1 KB");
  assert.equal(byId("hdBtn").textContent, "Resume");
  byId("hdBtn").click();
  assert.deepEqual(shell.callsOf("hd_pause").map((c) => c.args), [{ paused: true }, { paused: false }]);
  assert.equal(byId("hdBtn").textContent, "Pause");
  shell.emit("hd", { done: 0, total: 0 });
  assert.equal(byId("hdLine").hidden, false, "never hidden again");
  shell.emit("hd", { done: 10, total: 10, paused: false, finished: true });
  assert.equal(byId("hdText").textContent, "All game files ready");
  assert.equal(byId("hdBtn").hidden, true);
  const { shown } = await reportOf(harness);
  assert.equal(shown.hd, "All game files ready");
});

test("the pause button does nothing before the first payload", async () => {
  const harness = await startPage();
  harness.byId("hdBtn").click();
  assert.equal(harness.shell.callsOf("hd_pause").length, 0);
});

test("news shows the first 8 of 12 items as plain text", async () => {
  const items = Array.from({ length: 12 }, (_, i) => ({
    pinned: i === 0,
    title: i === 1 ? "<img src=x onerror=alert(1)>" : "Title " + i,
    date: "30.12.2026",
    body: "Line one\n\n   line   two <b>bold</b>",
  }));
  const harness = await startPage({ answers: { news: { news: { items }, status: { ok: true, online: 1234 } } } });
  const { byId, doc } = harness;
  const list = byId("newsList");
  assert.equal(list.children.length, 8);
  const first = list.children[0];
  assert.equal(first.children[0].children[0].className, "pin");
  assert.equal(first.children[0].children[0].textContent, "SABİT");
  assert.equal(first.children[1].textContent, "Line one line two <b>bold</b>");
  const second = list.children[1];
  assert.equal(second.children[0].children.length, 2, "no pinned mark");
  assert.equal(second.children[0].children[0].textContent, "<img src=x onerror=alert(1)>");
  assert.equal(second.children[0].children[0].children.length, 0, "the title is text, not markup");
  const tags = doc.all().map((node) => node.tagName);
  assert.ok(!tags.includes("IMG") || tags.filter((tag) => tag === "IMG").length === 1, "only the logo is an image");
  assert.ok(!tags.includes("B"));
  const { shown } = await reportOf(harness);
  assert.equal(shown.news.length, 8);
  assert.equal(shown.news[0], "SABİTTitle 030.12.2026Line one line two <b>bold</b>");
  assert.equal(shown.news[1].length, 60);
  assert.equal(shown.srv, "Sunucu açık · 1234 çevrimiçi");
});

test("missing news and status show no news and an unreachable server", async () => {
  const cases = [
    [{ news: null, status: null }, "Could not load the news.", "Server unreachable", "dot off"],
    [{ news: { items: [] }, status: { ok: true } }, "Could not load the news.", "Server online · 0 playing", "dot on"],
  ];
  for (const [answer, newsText, srv, dot] of cases) {
    const harness = await startPage({ answers: { news: answer }, language: "en" });
    assert.equal(harness.byId("newsList").textContent, newsText);
    assert.equal(harness.byId("srvText").textContent, srv);
    assert.equal(harness.byId("srvDot").className, dot);
  }
  const failing = await startPage({
    answers: {
      news: () => {
        throw "pool failed";
      },
    },
    language: "en",
  });
  assert.equal(failing.byId("newsList").textContent, "Could not load the news.");
  assert.equal(failing.byId("srvText").textContent, "Server unreachable");
});

test("the news list keeps its loading entry until the answer comes", async () => {
  let answer;
  const harness = await startPage({ answers: { news: () => new Promise((resolve) => (answer = resolve)) }, language: "en" });
  const { shown } = await reportOf(harness);
  assert.deepEqual(shown.news, ["Loading…"]);
  assert.equal(shown.srv, "Server…");
  assert.equal(shown.srvDot, "dot");
  answer({ news: null, status: null });
  await settle();
  assert.equal(harness.byId("newsList").textContent, "Could not load the news.");
});

test("a folder change moves, refreshes the card and checks again", async () => {
  let folder = DEFAULT_INFO.install_dir;
  const harness = await startPage({
    answers: {
      info: () => Object.assign({}, DEFAULT_INFO, { install_dir: folder }),
      set_install_dir: (args) => {
        folder = args.dir;
        return args.dir;
      },
    },
    language: "en",
  });
  const { shell, byId } = harness;
  shell.emit("patch", readyWith({}));
  await settle();
  shell.calls.length = 0;
  const moving = harness.page.changeFolder("/mnt/games/Zarvo");
  assert.equal(byId("phase").textContent, "Moving the files to the new folder…");
  assert.equal(byId("fill").classList.contains("indet"), true);
  assert.equal(byId("playBtn").disabled, true);
  await moving;
  assert.deepEqual(shell.commands(), ["set_install_dir", "info", "check"]);
  assert.deepEqual(shell.calls[0].args, { dir: "/mnt/games/Zarvo" });
  assert.deepEqual(shell.calls[2].args, { repair: false });
  assert.equal(byId("folder").textContent, "/mnt/games/Zarvo");
  assert.equal(byId("folder2").textContent, "/mnt/games/Zarvo");
});

test("a refused folder change shows its error and is not busy", async () => {
  const cases = [
    ["busy", "Error: Close the game first."],
    ["disk: new folder inside the old one", TEXT.en.errDisk.replace("{e}", "new folder inside the old one")],
  ];
  for (const [failure, line] of cases) {
    const harness = await startPage({
      answers: {
        set_install_dir: () => {
          throw failure;
        },
      },
      language: "en",
    });
    harness.shell.emit("patch", readyWith({}));
    await harness.page.changeFolder("/x");
    assert.equal(harness.byId("phase").textContent, failure === "busy" ? "Close the game first." : line);
    assert.equal(harness.byId("playBtn").textContent, "RETRY");
    assert.equal(harness.byId("pickBtn").disabled, false);
    assert.equal(harness.shell.callsOf("check").length, 1, "no new check");
  }
});

test("the Change button asks for a folder; a cancelled dialog changes nothing", async () => {
  const harness = await startPage({ language: "en" });
  const { shell, byId } = harness;
  shell.emit("patch", readyWith({}));
  await settle();
  shell.openAnswer = null;
  byId("pickBtn").click();
  await settle();
  // It opens on the current install folder.
  assert.deepEqual(shell.dialogCalls[0], {
    kind: "open",
    options: { directory: true, multiple: false, title: "Install folder", defaultPath: "/home/player/.local/share/Zarvo Online" },
  });
  assert.equal(shell.callsOf("set_install_dir").length, 0);
  shell.openAnswer = "/data/Zarvo";
  byId("pickBtn").click();
  await settle();
  assert.deepEqual(shell.callsOf("set_install_dir").map((c) => c.args), [{ dir: "/data/Zarvo" }]);
});

test("a folder that the dialog cannot hand over is refused with its text", async () => {
  const harness = await startPage({ language: "en" });
  const { shell, byId } = harness;
  shell.emit("patch", readyWith({}));
  await settle();
  shell.openFailure = "the chosen folder's name is not valid UTF-8 text; rename it or choose another folder";
  byId("pickBtn").click();
  await settle();
  assert.equal(shell.callsOf("set_install_dir").length, 0);
  assert.equal(byId("phase").textContent, "Error: " + shell.openFailure);
  assert.equal(byId("phase").className, "err");
  assert.equal(byId("pickBtn").disabled, false);
});

test("deleting game files asks first and shows a failure", async () => {
  const harness = await startPage({
    answers: {
      uninstall_data: () => {
        throw "busy";
      },
    },
    language: "en",
  });
  const { shell, byId } = harness;
  shell.askAnswer = false;
  byId("removeBtn").click();
  await settle();
  assert.deepEqual(shell.dialogCalls[0], {
    kind: "ask",
    message: "Delete all game files in the install folder?",
    options: { title: "Zarvo Online", kind: "warning" },
  });
  assert.equal(shell.callsOf("uninstall_data").length, 0);
  shell.askAnswer = true;
  byId("removeBtn").click();
  await settle();
  assert.deepEqual(shell.callsOf("uninstall_data").map((c) => c.args), [{ all: false }]);
  assert.equal(byId("phase").textContent, "Close the game first.");
  assert.equal(byId("playBtn").textContent, "RETRY");
});

test("the settings panel opens and closes only by its buttons", async () => {
  const harness = await startPage();
  const { byId } = harness;
  assert.equal(byId("settings").hidden, true);
  byId("settingsBtn").click();
  assert.equal(byId("settings").hidden, false);
  byId("pickBtn").click();
  await settle();
  assert.equal(byId("settings").hidden, false);
  byId("closeSettings").click();
  assert.equal(byId("settings").hidden, true);
});

test("the settings panel's language buttons choose their own language", async () => {
  const harness = await startPage();
  const { doc, shell } = harness;
  const [trButton, enButton] = doc.querySelectorAll("[data-lang]");
  enButton.click();
  assert.equal(doc.documentElement.lang, "en");
  enButton.click();
  assert.equal(doc.documentElement.lang, "en");
  trButton.click();
  assert.equal(doc.documentElement.lang, "tr");
  assert.equal(trButton.textContent, "Türkçe");
  assert.equal(enButton.textContent, "English");
  assert.deepEqual(shell.callsOf("set_lang").map((c) => c.args.lang), ["en", "en", "tr"]);
});

test("launcher update events change the line but not the buttons", async () => {
  const harness = await startPage({ language: "en" });
  const { shell, byId } = harness;
  shell.emit("patch", readyWith({}));
  shell.emit("launcher-update", "0.3.0");
  assert.equal(byId("phase").textContent, "Updating the launcher (0.3.0)…");
  assert.equal(byId("playBtn").disabled, false);
  shell.emit("launcher-update-failed", "signature mismatch");
  assert.equal(byId("phase").textContent, "Starting…");
  assert.equal(byId("pdetail").textContent, "The launcher update could not be installed; continuing with this version.");
  shell.emit("patch", { phase: "error", msg: "x" });
  shell.emit("launcher-update-failed", "again");
  assert.equal(byId("phase").textContent, "Error: x");
  assert.equal(byId("pdetail").textContent, TEXT.en.launcherUpdFail);
});

test("recheck shows the version check and turns busy", async () => {
  const harness = await startPage({ language: "en" });
  const { shell, byId } = harness;
  shell.emit("patch", readyWith({}));
  shell.emit("recheck", null);
  assert.equal(byId("phase").textContent, "Checking version…");
  assert.equal(byId("playBtn").disabled, true);
  assert.equal(byId("repairBtn").disabled, true);
});

test("the report carries what the page shows, keys in order", async () => {
  const harness = await startPage({ language: "en" });
  harness.shell.emit("patch", readyWith({ downloaded: 5_000_000 }));
  await settle();
  const { tag, shown } = await reportOf(harness, "after-ready");
  assert.equal(tag, "after-ready");
  assert.deepEqual(Object.keys(shown), [
    "lang",
    "phase",
    "phaseClass",
    "detail",
    "play",
    "playDisabled",
    "repairDisabled",
    "srv",
    "srvDot",
    "news",
    "build",
    "folder",
    "free",
    "hd",
    "labels",
  ]);
  assert.deepEqual(shown, {
    lang: "en",
    phase: "The game is up to date. Have fun!",
    phaseClass: "ok",
    detail: "5.0 MB downloaded.",
    play: "PLAY",
    playDisabled: false,
    repairDisabled: false,
    srv: "Server online · 5 playing",
    srvDot: "dot on",
    news: ["Could not load the news."],
    build: "2026.12.30",
    folder: DEFAULT_INFO.install_dir,
    free: "52.40 GB",
    hd: "",
    labels: ["Server online · 5 playing", "News", "Game version", "Launcher", "Install folder", "Free space"],
  });
  await harness.page.report(undefined);
  const calls = harness.shell.callsOf("test_log");
  assert.ok(calls[calls.length - 1].args.msg.startsWith(' {"lang":"en"'));
});

test("a failing test_log is ignored", async () => {
  const harness = await startPage({
    answers: {
      test_log: () => {
        throw "not in test mode";
      },
    },
  });
  await harness.page.report("x");
});

test("in a page the script starts itself and installs the test hooks", async () => {
  const fs = require("node:fs");
  const path = require("node:path");
  const vm = require("node:vm");
  const { FakeShell, loadDocument } = require("./fake_shell.js");
  const doc = loadDocument();
  const shell = new FakeShell({ info: () => Object.assign({}, DEFAULT_INFO, { lang: "en" }) });
  const window = { document: doc, zarvoShell: shell, navigator: { language: "tr-TR" }, setTimeout, console };
  window.window = window;
  const source = fs.readFileSync(path.join(__dirname, "..", "..", "ui", "launcher.js"), "utf8");
  vm.runInNewContext(source, window, { filename: "launcher.js" });
  assert.equal(typeof window.zoChangeFolder, "function");
  assert.equal(typeof window.zoReport, "function");
  await settle();
  assert.deepEqual(shell.commands(), ["info", "check", "news"]);
  assert.equal(doc.documentElement.lang, "en");
  await window.zoReport("boot");
  const logged = shell.callsOf("test_log")[0].args.msg;
  assert.ok(logged.startsWith('boot {"lang":"en",'), logged);
  await window.zoChangeFolder("/elsewhere");
  // The page's objects come from another realm: compare their JSON.
  const moved = JSON.parse(JSON.stringify(shell.callsOf("set_install_dir").map((c) => c.args)));
  assert.deepEqual(moved, [{ dir: "/elsewhere" }]);
});

test("without the page interface the script does nothing", () => {
  const fs = require("node:fs");
  const path = require("node:path");
  const vm = require("node:vm");
  const { loadDocument } = require("./fake_shell.js");
  const window = { document: loadDocument(), navigator: {}, setTimeout };
  window.window = window;
  const source = fs.readFileSync(path.join(__dirname, "..", "..", "ui", "launcher.js"), "utf8");
  vm.runInNewContext(source, window, { filename: "launcher.js" });
  assert.equal(window.zoReport, undefined);
});
