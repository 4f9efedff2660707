// A small stand-in for the browser document, enough for the launcher page script: it reads
// ui/index.html into a tree of elements with ids, attributes, classes, texts and click handlers.
// Only the selectors the page uses ("[attribute]") are supported; anything else throws, so a new
// query in the page shows up here as a failing test instead of a silent empty result.
"use strict";

const VOID_TAGS = new Set(["meta", "link", "img", "br", "input", "hr"]);

class FakeText {
  constructor(text) {
    this.nodeType = 3;
    this.data = text;
    this.parentNode = null;
  }

  get textContent() {
    return this.data;
  }
}

class FakeClassList {
  constructor(element) {
    this.element = element;
  }

  names() {
    return this.element.className.split(/\s+/).filter((name) => name !== "");
  }

  contains(name) {
    return this.names().includes(name);
  }

  add(name) {
    if (!this.contains(name)) this.element.className = this.names().concat(name).join(" ");
  }

  remove(name) {
    this.element.className = this.names()
      .filter((other) => other !== name)
      .join(" ");
  }

  toggle(name, force) {
    const wanted = force === undefined ? !this.contains(name) : Boolean(force);
    if (wanted) this.add(name);
    else this.remove(name);
    return wanted;
  }
}

class FakeElement {
  constructor(tagName, ownerDocument) {
    this.nodeType = 1;
    this.tagName = tagName.toUpperCase();
    this.ownerDocument = ownerDocument;
    this.attributes = new Map();
    this.childNodes = [];
    this.parentNode = null;
    this.listeners = new Map();
    this.style = {};
    this.title = "";
    this.classList = new FakeClassList(this);
    const element = this;
    this.dataset = new Proxy(
      {},
      {
        get(_, key) {
          return element.getAttribute("data-" + String(key));
        },
        set(_, key, value) {
          element.setAttribute("data-" + String(key), String(value));
          return true;
        },
      },
    );
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  removeAttribute(name) {
    this.attributes.delete(name);
  }

  get id() {
    return this.getAttribute("id") || "";
  }

  get className() {
    return this.getAttribute("class") || "";
  }

  set className(value) {
    this.setAttribute("class", value);
  }

  get lang() {
    return this.getAttribute("lang") || "";
  }

  set lang(value) {
    this.setAttribute("lang", value);
  }

  get hidden() {
    return this.hasAttribute("hidden");
  }

  set hidden(value) {
    if (value) this.setAttribute("hidden", "");
    else this.removeAttribute("hidden");
  }

  get disabled() {
    return this.hasAttribute("disabled");
  }

  set disabled(value) {
    if (value) this.setAttribute("disabled", "");
    else this.removeAttribute("disabled");
  }

  get children() {
    return this.childNodes.filter((node) => node.nodeType === 1);
  }

  get textContent() {
    return this.childNodes.map((node) => node.textContent).join("");
  }

  // Like the browser: setting the text drops every child and never parses markup.
  set textContent(value) {
    this.replaceChildren();
    const text = value === null || value === undefined ? "" : String(value);
    if (text !== "") this.appendChild(new FakeText(text));
  }

  appendChild(node) {
    if (node.parentNode) node.parentNode.childNodes = node.parentNode.childNodes.filter((other) => other !== node);
    node.parentNode = this;
    this.childNodes.push(node);
    return node;
  }

  replaceChildren(...nodes) {
    for (const node of this.childNodes) node.parentNode = null;
    this.childNodes = [];
    for (const node of nodes) this.appendChild(node);
  }

  addEventListener(type, handler) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(handler);
  }

  // A click on a disabled button does nothing, as in the browser.
  click() {
    if (this.disabled) return;
    for (const handler of this.listeners.get("click") || []) handler({ type: "click", target: this });
  }

  *descendants() {
    for (const node of this.children) {
      yield node;
      yield* node.descendants();
    }
  }
}

function attributeSelector(selector) {
  const match = /^\[([a-zA-Z0-9-]+)\]$/.exec(selector);
  if (!match) throw new Error("fake document: unsupported selector " + selector);
  return match[1];
}

class FakeDocument {
  constructor() {
    this.documentElement = new FakeElement("html", this);
    this.createdElements = 0;
  }

  createElement(tagName) {
    this.createdElements += 1;
    return new FakeElement(tagName, this);
  }

  getElementById(id) {
    for (const node of this.documentElement.descendants()) if (node.id === id) return node;
    return null;
  }

  querySelectorAll(selector) {
    const name = attributeSelector(selector);
    return [...this.documentElement.descendants()].filter((node) => node.hasAttribute(name));
  }

  // Every element in document order (the root included).
  all() {
    return [this.documentElement, ...this.documentElement.descendants()];
  }
}

// Reads our own well-formed markup: tags with double-quoted attributes, text, comments.
function parseHtml(html) {
  const doc = new FakeDocument();
  const stack = [];
  const token =
    /<!--[\s\S]*?-->|<!DOCTYPE[^>]*>|<\/([a-zA-Z0-9]+)\s*>|<([a-zA-Z0-9]+)((?:\s+[^\s=>/]+(?:="[^"]*")?)*)\s*\/?>|([^<]+)/g;
  let match;
  while ((match = token.exec(html)) !== null) {
    const [whole, closing, opening, attributeText, text] = match;
    const parent = stack.length > 0 ? stack[stack.length - 1] : null;
    if (closing) {
      const expected = stack.pop();
      if (!expected || expected.tagName !== closing.toUpperCase()) {
        throw new Error("fake document: unbalanced </" + closing + "> at " + match.index);
      }
    } else if (opening) {
      const tag = opening.toLowerCase();
      const element = tag === "html" ? doc.documentElement : new FakeElement(tag, doc);
      for (const attribute of (attributeText || "").matchAll(/([^\s=]+)(?:="([^"]*)")?/g)) {
        element.setAttribute(attribute[1], attribute[2] === undefined ? "" : attribute[2]);
      }
      if (element.hasAttribute("title")) element.title = element.getAttribute("title");
      if (parent && element !== doc.documentElement) parent.appendChild(element);
      if (!VOID_TAGS.has(tag) && !whole.endsWith("/>")) stack.push(element);
    } else if (text !== undefined && parent) {
      parent.appendChild(new FakeText(text));
    }
  }
  if (stack.length !== 0) throw new Error("fake document: unclosed <" + stack[stack.length - 1].tagName + ">");
  return doc;
}

module.exports = { parseHtml, FakeDocument, FakeElement };
