// Test-only stand-in for the shell's page interface, loaded before launcher.js when the page is
// photographed in a plain browser. window.ZO_SHOT picks the scene:
//   { lang: "tr"|"en", scene: "ready"|"download"|"error", settings: true|false }
(function () {
  "use strict";
  const shot = window.ZO_SHOT || {};
  const handlers = {};
  const emit = (event, payload) => (handlers[event] || []).forEach((handler) => handler({ event, payload }));

  // Pictures must not depend on when the camera fires.
  const still = document.createElement("style");
  still.textContent = "*,*::before,*::after{animation:none!important;transition:none!important}";
  document.head.appendChild(still);

  const news = {
    items: [
      {
        pinned: true,
        title: shot.lang === "en" ? "Winter festival: double experience all week" : "Kış festivali: bütün hafta çift deneyim",
        date: "30.12.2026",
        body:
          shot.lang === "en"
            ? "The snow has reached the northern passes. Until 7 January every quest gives double experience, and the festival merchant waits in the capital with new mounts, lanterns and a few surprises for patient travellers."
            : "Kar kuzey geçitlerine ulaştı. 7 Ocak'a kadar her görev çift deneyim veriyor; festival tüccarı başkentte yeni binekler, fenerler ve sabırlı yolcular için birkaç sürprizle bekliyor.",
      },
      { pinned: false, title: "Patch 2026.12.30", date: "29.12.2026", body: "Fixes for the harbour map, faster loading of the world map, and a new sound for the bells of the old tower." },
      { pinned: false, title: "Server maintenance <b>Thursday</b>", date: "27.12.2026", body: "The servers rest on Thursday from 06:00 to 08:00." },
      { pinned: false, title: "Guild wars, season 4", date: "20.12.2026", body: "Sign-ups are open." },
      { pinned: false, title: "Community art contest", date: "12.12.2026", body: "Send your drawings until the end of the month." },
    ],
  };

  const info = {
    install_dir: "/home/player/.local/share/Zarvo Online/games/very/long/install/folder/Zarvo Online",
    build: "2026.12.30-r4411",
    seq: 12,
    launcher: "0.2.0",
    lang: shot.lang || "tr",
    os: "windows",
    autoplay: false,
    free: 52_400_000_000,
  };

  function play() {
    if (shot.scene === "error") {
      emit("patch", { phase: "error", done: 0, total: 0, speed: 0, build: "", seq: 0, files: 0, msg: "disk: full (needs 1500 MB, 200 MB free in " + info.install_dir + ")" });
    } else if (shot.scene === "download") {
      emit("patch", { phase: "download", done: 412_000_000, total: 1_030_000_000, speed: 6_400_000, build: info.build, seq: 12, files: 0, msg: "" });
      emit("hd", { done: 2_150_000_000, total: 5_800_000_000, speed: 0, groups: 9, complete: 3, group: "maps", paused: true, finished: false, error: "" });
    } else {
      emit("patch", { phase: "query", done: 0, total: 0, speed: 0, build: info.build, seq: 0, files: 0, msg: "" });
      emit("patch", {
        phase: "ready", done: 0, total: 0, speed: 0, build: info.build, seq: 12, files: 0,
        msg: '{"downloaded":48200000,"repaired":0,"offline":false,"ms":2310,"files":1840}',
      });
      emit("hd", { done: 3_320_000_000, total: 5_800_000_000, speed: 7_350_000, groups: 9, complete: 5, group: "maps", paused: false, finished: false, error: "" });
    }
    if (shot.settings) document.getElementById("settingsBtn").click();
  }

  window.zarvoShell = {
    invoke(command) {
      switch (command) {
        case "info": return Promise.resolve(Object.assign({}, info));
        case "check": setTimeout(play, 50); return Promise.resolve(true);
        case "news": return Promise.resolve({ news, status: { ok: true, online: 1287 } });
        default: return Promise.resolve(null);
      }
    },
    listen(event, handler) {
      (handlers[event] = handlers[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    dialog: {
      ask: () => Promise.resolve(false),
      open: () => Promise.resolve(null),
    },
  };
})();
