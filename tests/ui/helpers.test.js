// The page's pure helpers: texts, sizes, error sentences and the view of each record.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { TEXT, t, mb, errText, failureText, readySummary, phaseView, hdView, newsView, srvView, chooseLang } =
  require("../../ui/launcher.js");

test("mb gives decimal sizes at the unit edges", () => {
  const cases = [
    [0, "1 KB"],
    [1, "1 KB"],
    [499, "1 KB"],
    [1_500, "2 KB"],
    [99_999, "100 KB"],
    [100_000, "0.1 MB"],
    [40_000_000, "40.0 MB"],
    [999_999_999, "1000.0 MB"],
    [1_000_000_000, "1.00 GB"],
    [1_500_000_000, "1.50 GB"],
    [52_400_000_000, "52.40 GB"],
  ];
  for (const [bytes, shown] of cases) assert.equal(mb(bytes), shown, "mb(" + bytes + ")");
});

test("mb counts a missing or broken number as 0 bytes", () => {
  for (const value of [undefined, null, NaN, "12", Infinity]) assert.equal(mb(value), "1 KB");
});

test("t fills placeholders and falls back to the key", () => {
  const cases = [
    ["news", {}, "tr", "Duyurular"],
    ["news", {}, "en", "News"],
    ["noSuchKey", {}, "en", "noSuchKey"],
    ["srvOn", {}, "en", "Server online ·  playing"],
    ["srvOn", { n: null }, "tr", "Sunucu açık ·  çevrimiçi"],
    ["srvOn", { n: 0 }, "en", "Server online · 0 playing"],
    ["hd", { p: 40 }, "tr", "Kalan oyun dosyaları: %40"],
    ["hd", { p: 40 }, "en", "Remaining game files: 40 %"],
    ["error", { e: "x {e} y" }, "en", "Error: x {e} y"],
    ["launcherUpd", { v: "0.3.0" }, "tr", "Başlatıcı güncelleniyor (0.3.0)…"],
    ["toString", {}, "en", "toString"],
  ];
  for (const [key, vars, language, shown] of cases) assert.equal(t(key, vars, language), shown, key + "/" + language);
});

test("t shows the key of an empty text", () => {
  const saved = TEXT.en.news;
  TEXT.en.news = "";
  try {
    assert.equal(t("news", {}, "en"), "news");
  } finally {
    TEXT.en.news = saved;
  }
});

test("both languages hold the same 48 non-empty keys", () => {
  const tr = Object.keys(TEXT.tr);
  const en = Object.keys(TEXT.en);
  assert.equal(tr.length, 48);
  assert.deepEqual([...en].sort(), [...tr].sort());
  for (const language of ["tr", "en"]) {
    for (const key of tr) assert.notEqual(TEXT[language][key], "", language + "." + key);
  }
});

test("texts use the single ellipsis, the middle dot and the typographic apostrophe", () => {
  assert.equal(TEXT.tr.loading, "Yükleniyor\u2026");
  assert.equal(TEXT.en.srvOn, "Server online \u00b7 {n} playing");
  assert.ok(TEXT.tr.errDisk.includes("Ayarlar\u2019dan"));
  for (const language of ["tr", "en"]) {
    for (const text of Object.values(TEXT[language])) assert.ok(!text.includes("..."), text);
  }
});

test("errText turns the program's failure texts into sentences", () => {
  const cases = [
    ["busy", "en", "Close the game first."],
    ["busy", "tr", "Önce oyunu kapat."],
    ["offline: files are missing or damaged and the patch server is unreachable", "en", TEXT.en.errOfflineNoGame],
    ["offline: shard 12 is missing or damaged", "tr", TEXT.tr.errOfflineNoGame],
    ["offline: version server: latest.json: Couldn't connect", "en", TEXT.en.errOffline],
    ["offline: something Missing", "en", TEXT.en.errOffline],
    [
      "disk: full (needs 1500 MB, 200 MB free in /games/Zarvo)",
      "en",
      "No disk space or the install folder is not writable (needs 1.50 GB, 200.0 MB free). " +
        "Free some space and try again, or pick another folder in Settings.",
    ],
    [
      "disk: full (needs 1500 MB, 200 MB free in /games/Zarvo)",
      "tr",
      "Diskte yer yok ya da kurulum klasörüne yazılamıyor (gerekli 1.50 GB, boş 200.0 MB). " +
        "Yer açıp tekrar dene veya Ayarlar’dan başka bir klasör seç.",
    ],
    [
      "disk: not writable (Access is denied. (os error 5))",
      "en",
      "No disk space or the install folder is not writable (not writable Access is denied.). " +
        "Free some space and try again, or pick another folder in Settings.",
    ],
    ["disk: full (No space left on device (os error 28))", "en", TEXT.en.errDisk.replace("{e}", "full No space left on device")],
    ["disk:", "en", TEXT.en.errDisk.replace("{e}", "")],
    ["not ready", "en", "Error: not ready"],
    ["Busy", "en", "Error: Busy"],
    ["", "tr", "Hata: "],
    [undefined, "en", "Error: "],
    [null, "en", "Error: "],
  ];
  for (const [message, language, shown] of cases) {
    assert.equal(errText(message, language), shown, String(message) + "/" + language);
  }
});

test("errText reads the first needs/free figures only", () => {
  assert.equal(
    errText("disk: full (needs 100 MB, 5 MB free) then needs 9 MB, 9 MB free", "en"),
    TEXT.en.errDisk.replace("{e}", "needs 100.0 MB, 5.0 MB free"),
  );
});

test("failureText keeps a text and reads an Error's message", () => {
  assert.equal(failureText("disk: full"), "disk: full");
  assert.equal(failureText(new Error("bridge gone")), "bridge gone");
  assert.equal(failureText(42), "42");
});

test("readySummary counts what is not a JSON object as empty", () => {
  assert.deepEqual(readySummary('{"downloaded":5,"repaired":0,"offline":false,"ms":3,"files":2}'), {
    downloaded: 5,
    repaired: 0,
    offline: false,
    ms: 3,
    files: 2,
  });
  for (const msg of ["", "not json", "5", "null", "[1]", undefined]) assert.deepEqual(readySummary(msg), {});
});

test("phaseView renders every phase of a check", () => {
  const cases = [
    [{ phase: "starting" }, "en", { text: "Starting…", cls: "", detail: "", width: 0, indet: false }],
    [{ phase: "query", build: "" }, "tr", { text: "Sürüm denetleniyor…", cls: "", detail: "", indet: true }],
    [
      { phase: "download", done: 40_000_000, total: 100_000_000, speed: 2_500_000 },
      "en",
      {
        text: "Downloading patch · 40 %",
        cls: "",
        detail: "2.5 MB/s · 40.0 MB / 100.0 MB · 60.0 MB left",
        width: 40,
        indet: false,
      },
    ],
    [
      { phase: "download", done: 40_000_000, total: 100_000_000, speed: 2_500_000 },
      "tr",
      {
        text: "Yama indiriliyor · 40 %",
        cls: "",
        detail: "2.5 MB/s · 40.0 MB / 100.0 MB · 60.0 MB kaldı",
        width: 40,
        indet: false,
      },
    ],
    [
      { phase: "download", done: 100, total: 100, speed: 0 },
      "en",
      { text: "Downloading patch · 100 %", cls: "", detail: "1 KB / 1 KB", width: 100, indet: false },
    ],
    [
      { phase: "import", done: 1_000_000, total: 8_000_000, speed: 9_000_000 },
      "en",
      { text: "Installing game files · 13 %", cls: "", detail: "1.0 MB / 8.0 MB", width: 12.5, indet: false },
    ],
    [
      { phase: "verify", done: 1, total: 200, speed: null },
      "en",
      { text: "Verifying files · 1 %", cls: "", detail: "1 KB / 1 KB", width: 0.5, indet: false },
    ],
    [
      { phase: "repair", done: 0, total: 0, speed: 0, files: 2 },
      "en",
      { text: "Repairing damaged files · 0 %", cls: "", detail: "", width: 0, indet: false },
    ],
    [
      { phase: "download", done: 300, total: 200 },
      "en",
      { text: "Downloading patch · 100 %", cls: "", detail: "1 KB / 1 KB", width: 100, indet: false },
    ],
    [
      { phase: "ready", msg: '{"downloaded":5000000,"repaired":3,"offline":false,"ms":9,"files":4}' },
      "en",
      { text: "The game is up to date. Have fun!", cls: "ok", detail: "3 files repaired.", width: 100, indet: false },
    ],
    [
      { phase: "ready", msg: '{"downloaded":5000000,"repaired":0,"offline":false,"ms":9,"files":4}' },
      "tr",
      { text: "Oyun güncel. İyi eğlenceler!", cls: "ok", detail: "5.0 MB indirildi.", width: 100, indet: false },
    ],
    [
      { phase: "ready", msg: '{"downloaded":0,"repaired":0,"offline":true,"ms":9,"files":4}' },
      "en",
      { text: "Patch server unreachable; using the installed version.", cls: "ok", detail: "", width: 100, indet: false },
    ],
    [
      { phase: "ready", msg: "garbage" },
      "en",
      { text: "The game is up to date. Have fun!", cls: "ok", detail: "", width: 100, indet: false },
    ],
    [
      { phase: "error", msg: "offline: version server: refused" },
      "en",
      { text: TEXT.en.errOffline, cls: "err", detail: "", width: 0, indet: false },
    ],
    [{ phase: "moving" }, "en", { text: "Moving the files to the new folder…", cls: "", detail: "", indet: true }],
    [{ phase: "launcher", msg: "0.3.0" }, "en", { text: "Updating the launcher (0.3.0)…", cls: "", detail: "", indet: true }],
    [{ phase: "mystery" }, "en", { cls: "", indet: false }],
  ];
  for (const [record, language, view] of cases) assert.deepEqual(phaseView(record, language), view, JSON.stringify(record));
});

test("phaseView rounds halves up and shows the build's first 10 characters", () => {
  assert.equal(phaseView({ phase: "verify", done: 1, total: 8 }, "en").text, "Verifying files · 13 %");
  assert.equal(phaseView({ phase: "verify", done: 5, total: 1000 }, "en").text, "Verifying files · 1 %");
  assert.equal(phaseView({ phase: "query", build: "2026.12.30-r4411" }, "en").build, "2026.12.30");
  assert.equal(phaseView({ phase: "error", build: "" }, "en").build, undefined);
});

test("hdView shows the background download line", () => {
  const cases = [
    [undefined, "en", null],
    [{ done: 0, total: 0 }, "en", null],
    [{ done: 5 }, "en", null],
    [
      { done: 999, total: 1000, speed: 0, paused: false, finished: false },
      "en",
      { text: "Remaining game files: 99 % · 1 KB / 1 KB", buttonHidden: false, buttonText: "Pause" },
    ],
    [
      { done: 400_000_000, total: 1_000_000_000, speed: 3_250_000, paused: false, finished: false },
      "tr",
      {
        text: "Kalan oyun dosyaları: %40 · 3.3 MB/s · 400.0 MB / 1.00 GB",
        buttonHidden: false,
        buttonText: "Duraklat",
      },
    ],
    [
      { done: 400_000_000, total: 1_000_000_000, speed: 3_250_000, paused: true, finished: false },
      "en",
      { text: "Remaining game files: 40 % (paused) · 400.0 MB / 1.00 GB", buttonHidden: false, buttonText: "Resume" },
    ],
    [
      { done: 1_000_000_000, total: 1_000_000_000, speed: 0, paused: false, finished: true },
      "en",
      { text: "All game files ready", buttonHidden: true, buttonText: "Pause" },
    ],
  ];
  for (const [hd, language, view] of cases) assert.deepEqual(hdView(hd, language), view, JSON.stringify(hd));
});

test("newsView keeps eight plain items and folds white space", () => {
  assert.equal(newsView(undefined), null);
  assert.deepEqual(newsView({}), []);
  assert.deepEqual(newsView({ news: null, status: null }), []);
  assert.deepEqual(newsView({ news: { items: "no" } }), []);
  const items = Array.from({ length: 12 }, (_, i) => ({ pinned: i === 0, title: "T" + i, date: "2026-12-" + (10 + i), body: "a\n\n b\t c" }));
  const shown = newsView({ news: { items } });
  assert.equal(shown.length, 8);
  assert.deepEqual(shown[0], { pinned: true, title: "T0", date: "2026-12-10", body: "a b c" });
  assert.equal(shown[7].title, "T7");
  assert.deepEqual(newsView({ news: { items: [null, { pinned: "yes", title: 5 }] } }), [
    { pinned: false, title: "", date: "", body: "" },
    { pinned: false, title: "5", date: "", body: "" },
  ]);
});

test("srvView follows the status document", () => {
  const cases = [
    [undefined, "en", { dot: "", text: "Server…" }],
    [{}, "en", { dot: "off", text: "Server unreachable" }],
    [{ news: null, status: null }, "tr", { dot: "off", text: "Sunucuya ulaşılamadı" }],
    [{ status: { ok: false, online: 9 } }, "en", { dot: "off", text: "Server unreachable" }],
    [{ status: { ok: true } }, "en", { dot: "on", text: "Server online · 0 playing" }],
    [{ status: { ok: true, online: null } }, "tr", { dot: "on", text: "Sunucu açık · 0 çevrimiçi" }],
    [{ status: { ok: true, online: 321 } }, "en", { dot: "on", text: "Server online · 321 playing" }],
  ];
  for (const [data, language, view] of cases) assert.deepEqual(srvView(data, language), view, JSON.stringify(data));
});

test("chooseLang prefers the saved language, then the web view's", () => {
  const cases = [
    ["en", "tr-TR", "en"],
    ["tr", "en-US", "tr"],
    [null, "tr-TR", "tr"],
    [null, "TR", "tr"],
    [null, "de-DE", "en"],
    [null, "", "tr"],
    [null, undefined, "tr"],
    ["", "de-DE", "en"],
    ["de", "tr-TR", "tr"],
    ["de", "en-GB", "en"],
  ];
  for (const [saved, webView, chosen] of cases) assert.equal(chooseLang(saved, webView), chosen, saved + "/" + webView);
});
