// The page interface script as the page sees it: loaded from its .js file into a window-like
// context with a real EventTarget as `document`, and a relay stand-in that answers calls.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const pageInterface = readFileSync(process.env.ZARVO_PAGE_INTERFACE, "utf8");

// A fresh page: the script loaded, and `answer(call)` deciding each relay reply.
function page(answer) {
  const document = new EventTarget();
  const calls = [];
  const context = { document, CustomEvent, setTimeout, JSON, Promise, Map, Object, String };
  context.window = context;
  vm.createContext(context);
  document.addEventListener("zarvo-shell:call", (event) => {
    const call = JSON.parse(event.detail);
    calls.push(call);
    const reply = answer(call);
    if (reply === undefined) return; // a call that gets no answer
    queueMicrotask(() => document.dispatchEvent(new CustomEvent("zarvo-shell:reply",
      { detail: JSON.stringify({ id: call.id, ...reply }) })));
  });
  vm.runInContext(pageInterface, context);
  const emit = (detail) => document.dispatchEvent(new CustomEvent("zarvo-shell:event",
    { detail: JSON.stringify(detail) }));
  return { shell: context.zarvoShell, calls, emit, context };
}

test("invoke resolves with the parsed answer and sends its arguments", async () => {
  const { shell, calls } = page(() => ({ ok: true, value: '{"build":"1.2","seq":3}' }));
  assert.deepEqual(await shell.invoke("info", { a: 1 }), { build: "1.2", seq: 3 });
  assert.deepEqual(await shell.invoke("info"), { build: "1.2", seq: 3 });
  assert.equal(calls[0].cmd, "info");
  assert.deepEqual(calls[0].args, { a: 1 });
  assert.deepEqual(calls[1].args, {});
  assert.notEqual(calls[0].id, calls[1].id);
});

test("invoke rejects with the failure text as a string", async () => {
  const { shell } = page(() => ({ ok: false, error: "disk: no room" }));
  await assert.rejects(shell.invoke("check"), (error) => error === "disk: no room");
});

test("listen hands { event, payload } to the handler until unlisten", async () => {
  const { shell, calls, emit } = page((call) => ({ ok: true, value: String(call.args.handler ?? "null") }));
  const seen = [];
  const unlisten = await shell.listen("patch", (event) => seen.push(event));
  const listenCall = calls.find((c) => c.cmd === "plugin:event|listen");
  assert.equal(listenCall.args.event, "patch");
  const id = listenCall.args.handler;
  emit({ event: "patch", ids: [id], payload: { phase: "ready" } });
  emit({ event: "hd", ids: [id], payload: 1 }); // another event's delivery is not this listener's
  assert.equal(seen.length, 1);
  assert.equal(seen[0].event, "patch");
  assert.deepEqual(seen[0].payload, { phase: "ready" });
  unlisten();
  emit({ event: "patch", ids: [id], payload: 2 });
  assert.equal(seen.length, 1);
  assert.ok(calls.some((c) => c.cmd === "plugin:event|unlisten" && c.args.eventId === id));
});

test("a refused listen rejects and leaves no listener behind", async () => {
  const { shell, emit } = page(() => ({ ok: false, error: "plugin:event|listen not allowed on this window" }));
  let called = false;
  await assert.rejects(shell.listen("patch", () => { called = true; }),
    (error) => error === "plugin:event|listen not allowed on this window");
  emit({ event: "patch", ids: [1], payload: null });
  assert.equal(called, false);
});

test("dialog ask and open call the dialog service with the page's options", async () => {
  const { shell, calls } = page((call) => ({ ok: true,
    value: call.cmd === "plugin:dialog|message" ? "true" : '"/srv/games"' }));
  assert.equal(await shell.dialog.ask("Delete?", { title: "Zarvo Online", kind: "warning" }), true);
  assert.equal(await shell.dialog.open({ directory: true, multiple: false, title: "Pick",
                                         defaultPath: "/srv" }), "/srv/games");
  assert.deepEqual(calls[0], { id: calls[0].id, cmd: "plugin:dialog|message",
    args: { message: "Delete?", title: "Zarvo Online", kind: "warning" } });
  assert.deepEqual(calls[1].args, { directory: true, multiple: false, title: "Pick", defaultPath: "/srv" });
});

test("the interface object is frozen and defined once", () => {
  const { context, shell } = page(() => ({ ok: true, value: "null" }));
  assert.ok(Object.isFrozen(shell));
  assert.ok(Object.isFrozen(shell.dialog));
  vm.runInContext(pageInterface, context); // a second injection keeps the first object
  assert.equal(vm.runInContext("zarvoShell", context), shell);
});
