// The page's files as the launcher carries them: markup hooks, palette and the two pictures.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { TEXT } = require("../../ui/launcher.js");
const { loadDocument, UI_DIR } = require("./fake_shell.js");

const read = (name) => fs.readFileSync(path.join(UI_DIR, name));

test("the page folder holds exactly the five page files", () => {
  assert.deepEqual(fs.readdirSync(UI_DIR).sort(), ["bg.webp", "index.html", "launcher.css", "launcher.js", "logo.webp"]);
});

test("the document head: language, character set, viewport, title, style sheet", () => {
  const html = read("index.html").toString("utf8");
  const doc = loadDocument();
  assert.equal(doc.documentElement.lang, "tr");
  const head = doc.documentElement.children[0];
  assert.equal(head.tagName, "HEAD");
  const tags = head.children.map((node) => node.tagName);
  assert.deepEqual(tags, ["META", "META", "TITLE", "LINK"]);
  assert.equal(head.children[0].getAttribute("charset"), "utf-8");
  assert.equal(head.children[1].getAttribute("content"), "width=device-width, initial-scale=1");
  assert.equal(head.children[2].textContent, "Zarvo Online");
  assert.equal(head.children[3].getAttribute("href"), "launcher.css");
  const body = doc.documentElement.children[1];
  const last = body.children[body.children.length - 1];
  assert.equal(last.tagName, "SCRIPT");
  assert.equal(last.getAttribute("src"), "launcher.js");
  assert.ok(!/<form|<a[\s>]|<input/i.test(html), "no form, no links");
});

test("every element the script uses is there with its key and classes", () => {
  const doc = loadDocument();
  const cases = [
    ["app", null, ""],
    ["srvDot", null, "dot"],
    ["srvText", "srvChecking", ""],
    ["langBtn", null, "lang"],
    ["newsList", null, ""],
    ["build", null, ""],
    ["lver", null, ""],
    ["folder", null, "path"],
    ["free", null, ""],
    ["phase", "starting", ""],
    ["pdetail", null, ""],
    ["fill", null, "fill"],
    ["hdLine", null, "hdline"],
    ["hdText", null, ""],
    ["hdBtn", null, "link"],
    ["repairBtn", "repair", "btn ghost"],
    ["settingsBtn", "settings", "btn ghost"],
    ["playBtn", "play", "btn gold"],
    ["settings", null, "modal"],
    ["folder2", null, "field"],
    ["pickBtn", "change", "btn ghost small"],
    ["removeBtn", "remove", "btn ghost small danger"],
    ["closeSettings", "close", "btn gold small"],
  ];
  for (const [id, key, classes] of cases) {
    const node = doc.getElementById(id);
    assert.ok(node, id);
    assert.equal(node.getAttribute("data-t"), key, id);
    assert.equal(node.className, classes, id);
  }
  assert.equal(doc.getElementById("langBtn").textContent, "EN");
  assert.equal(doc.getElementById("playBtn").disabled, true);
  assert.equal(doc.getElementById("hdLine").hidden, true);
  assert.equal(doc.getElementById("settings").hidden, true);
  for (const id of ["build", "lver", "folder", "free"]) assert.equal(doc.getElementById(id).textContent, "-");
  const list = doc.getElementById("newsList");
  assert.equal(list.children.length, 1);
  assert.equal(list.children[0].className, "muted");
  assert.equal(list.children[0].getAttribute("data-t"), "loading");
});

test("every text key of the markup is in the table and starts empty", () => {
  const doc = loadDocument();
  const keyed = doc.querySelectorAll("[data-t]");
  assert.ok(keyed.length >= 20);
  for (const node of keyed) {
    const key = node.getAttribute("data-t");
    assert.ok(Object.prototype.hasOwnProperty.call(TEXT.tr, key), key);
    assert.equal(node.textContent, "", key);
  }
  const order = keyed.slice(0, 7).map((node) => node.getAttribute("data-t"));
  assert.deepEqual(order, ["srvChecking", "news", "loading", "gameVersion", "launcherVersion", "folder", "free"]);
});

test("all buttons are plain buttons and the language switch names both languages", () => {
  const doc = loadDocument();
  const buttons = doc.all().filter((node) => node.tagName === "BUTTON");
  assert.ok(buttons.length >= 10);
  for (const button of buttons) assert.equal(button.getAttribute("type"), "button", button.id);
  const languages = doc.querySelectorAll("[data-lang]");
  assert.deepEqual(
    languages.map((node) => [node.getAttribute("data-lang"), node.textContent]),
    [
      ["tr", "Türkçe"],
      ["en", "English"],
    ],
  );
});

test("the style sheet carries the palette and the layout numbers", () => {
  const css = read("launcher.css").toString("utf8");
  const palette = {
    "--gold": "#e3c278",
    "--gold-hi": "#f3dba0",
    "--gold-lo": "#9c7a35",
    "--ink": "#071319",
    "--panel": "rgba(9, 26, 34, .86)",
    "--line": "rgba(227, 194, 120, .45)",
    "--fline": "#2c4b5d",
    "--text": "#e8eef0",
    "--label": "#b9c8ce",
    "--muted": "#9fb3bb",
    "--red": "#ff8a78",
    "--ok": "#4fd18b",
    "--btn2": "#0b2230",
  };
  for (const [name, value] of Object.entries(palette)) assert.ok(css.includes(name + ": " + value + ";"), name);
  for (const fragment of [
    "grid-template-rows: 88px 1fr 104px",
    "grid-template-columns: minmax(0, 1fr) 268px",
    "max-width: 150px",
    "direction: rtl",
    "-webkit-line-clamp: 2",
    "width: 30% !important",
    "translateX(340%)",
    "animation: zo-slide 1.2s ease-in-out infinite",
    "transition: width .25s",
    "width: 520px",
    'url("bg.webp") center 30% / cover no-repeat',
  ]) {
    assert.ok(css.includes(fragment), fragment);
  }
  assert.ok(!/@import|@font-face/.test(css), "no imports, no font files");
});

// RIFF/WebP container: "VP8X" carries the canvas size and the alpha flag; "VP8 " is lossy.
function webpInfo(buffer) {
  assert.equal(buffer.toString("ascii", 0, 4), "RIFF");
  assert.equal(buffer.toString("ascii", 8, 12), "WEBP");
  const chunks = [];
  let width = 0;
  let height = 0;
  let alphaFlag = false;
  for (let offset = 12; offset + 8 <= buffer.length; ) {
    const name = buffer.toString("ascii", offset, offset + 4);
    const size = buffer.readUInt32LE(offset + 4);
    const data = offset + 8;
    chunks.push(name);
    if (name === "VP8X") {
      alphaFlag = (buffer[data] & 0x10) !== 0;
      width = 1 + buffer.readUIntLE(data + 4, 3);
      height = 1 + buffer.readUIntLE(data + 7, 3);
    } else if (name === "VP8 " && width === 0) {
      width = buffer.readUInt16LE(data + 6) & 0x3fff;
      height = buffer.readUInt16LE(data + 8) & 0x3fff;
    }
    offset = data + size + (size % 2);
  }
  return { chunks, width, height, alphaFlag };
}

test("logo.webp is 600 x 473, lossy with alpha", () => {
  const info = webpInfo(read("logo.webp"));
  assert.equal(info.width, 600);
  assert.equal(info.height, 473);
  assert.equal(info.alphaFlag, true);
  assert.ok(info.chunks.includes("ALPH") && info.chunks.includes("VP8 "), info.chunks.join(","));
});

test("bg.webp is 2560 x 1429, lossy, opaque and small", () => {
  const buffer = read("bg.webp");
  const info = webpInfo(buffer);
  assert.equal(info.width, 2560);
  assert.equal(info.height, 1429);
  assert.equal(info.alphaFlag, false);
  assert.ok(info.chunks.includes("VP8 ") && !info.chunks.includes("ALPH") && !info.chunks.includes("VP8L"));
  assert.ok(buffer.length < 300_000, String(buffer.length));
});
