// Launcher page script. It reaches the program only through the shell's page interface
// (window.zarvoShell): commands with invoke, events with listen, and the dialog service.
//
// The first half holds pure helpers (texts, sizes, error sentences and the view of each record);
// they touch no DOM, so the tests load this file under Node and check them directly. The second
// half, createPage, wires those views to the markup of index.html.
(function (root) {
  "use strict";

  const PRODUCT = "Zarvo Online";

  const TEXT = {
    tr: {
      news: "Duyurular",
      loading: "Yükleniyor…",
      noNews: "Duyurular alınamadı.",
      pinned: "SABİT",
      gameVersion: "Oyun sürümü",
      launcherVersion: "Başlatıcı",
      folder: "Kurulum klasörü",
      repair: "Onar",
      settings: "Ayarlar",
      play: "OYNA",
      change: "Değiştir",
      close: "Kapat",
      language: "Dil",
      folderHint:
        "Yamalar ve oyun paketleri bu klasörde tutulur. Değiştirince dosyalar yeni klasöre yeniden kurulur.",
      starting: "Başlatılıyor…",
      srvChecking: "Sunucu…",
      srvOn: "Sunucu açık · {n} çevrimiçi",
      srvOff: "Sunucuya ulaşılamadı",
      import: "Oyun dosyaları kuruluyor",
      query: "Sürüm denetleniyor…",
      download: "Yama indiriliyor",
      verify: "Dosyalar doğrulanıyor",
      repairing: "Bozuk dosyalar onarılıyor",
      ready: "Oyun güncel. İyi eğlenceler!",
      readyOffline: "Yama sunucusuna ulaşılamadı; yüklü sürüm kullanılıyor.",
      error: "Hata: {e}",
      busy: "Şu an bir işlem sürüyor.",
      hd: "Kalan oyun dosyaları: %{p}",
      hdDone: "Tüm oyun dosyaları hazır",
      hdPaused: "Kalan oyun dosyaları: %{p} (duraklatıldı)",
      pause: "Duraklat",
      resume: "Sürdür",
      left: "{s} kaldı",
      repaired: "{n} dosya onarıldı.",
      updated: "{s} indirildi.",
      launcherUpd: "Başlatıcı güncelleniyor ({v})…",
      retry: "TEKRAR DENE",
      errOffline: "Yama sunucusuna ulaşılamıyor. İnternet bağlantını denetleyip tekrar dene.",
      errOfflineNoGame:
        "Yama sunucusuna ulaşılamıyor ve oyun dosyaları eksik ya da bozuk. İnternet bağlantını denetleyip tekrar dene.",
      errDisk:
        "Diskte yer yok ya da kurulum klasörüne yazılamıyor ({e}). Yer açıp tekrar dene veya Ayarlar’dan başka bir klasör seç.",
      needFree: "gerekli {n}, boş {f}",
      errBusy: "Önce oyunu kapat.",
      launcherUpdFail: "Başlatıcı güncellemesi kurulamadı; mevcut sürümle devam ediliyor.",
      free: "Boş alan",
      remove: "Oyun dosyalarını sil",
      removeHint:
        "Bu bilgisayardaki oyun dosyalarını (yamalar ve paketler) siler ve başlatıcıyı kapatır. Uygulamanın kendisini ayrıca kaldırman gerekir.",
      removeAsk: "Kurulum klasöründeki tüm oyun dosyaları silinsin mi?",
      moving: "Dosyalar yeni klasöre taşınıyor…",
    },
    en: {
      news: "News",
      loading: "Loading…",
      noNews: "Could not load the news.",
      pinned: "PINNED",
      gameVersion: "Game version",
      launcherVersion: "Launcher",
      folder: "Install folder",
      repair: "Repair",
      settings: "Settings",
      play: "PLAY",
      change: "Change",
      close: "Close",
      language: "Language",
      folderHint:
        "Patches and game packs are kept in this folder. Changing it installs the files again in the new folder.",
      starting: "Starting…",
      srvChecking: "Server…",
      srvOn: "Server online · {n} playing",
      srvOff: "Server unreachable",
      import: "Installing game files",
      query: "Checking version…",
      download: "Downloading patch",
      verify: "Verifying files",
      repairing: "Repairing damaged files",
      ready: "The game is up to date. Have fun!",
      readyOffline: "Patch server unreachable; using the installed version.",
      error: "Error: {e}",
      busy: "Another task is running.",
      hd: "Remaining game files: {p} %",
      hdDone: "All game files ready",
      hdPaused: "Remaining game files: {p} % (paused)",
      pause: "Pause",
      resume: "Resume",
      left: "{s} left",
      repaired: "{n} files repaired.",
      updated: "{s} downloaded.",
      launcherUpd: "Updating the launcher ({v})…",
      retry: "RETRY",
      errOffline: "The patch server cannot be reached. Check your internet connection and try again.",
      errOfflineNoGame:
        "The patch server cannot be reached and game files are missing or damaged. Check your internet connection and try again.",
      errDisk:
        "No disk space or the install folder is not writable ({e}). Free some space and try again, or pick another folder in Settings.",
      needFree: "needs {n}, {f} free",
      errBusy: "Close the game first.",
      launcherUpdFail: "The launcher update could not be installed; continuing with this version.",
      free: "Free space",
      remove: "Delete game files",
      removeHint:
        "Deletes the game files (patches and packs) on this computer and closes the launcher. Remove the app itself separately.",
      removeAsk: "Delete all game files in the install folder?",
      moving: "Moving the files to the new folder…",
    },
  };

  const LANGUAGES = ["tr", "en"];
  const PROGRESS_PHASES = ["import", "download", "verify", "repair"];
  const NEWS_SHOWN = 8;
  const AUTOPLAY_DELAY_MS = 1500;

  function own(record, key) {
    return record !== null && typeof record === "object" && Object.prototype.hasOwnProperty.call(record, key);
  }

  // Numbers in payloads are the program's own; anything else (absent, null, text) counts as 0 so
  // that a damaged payload never shows "NaN".
  function num(value) {
    return typeof value === "number" && Number.isFinite(value) ? value : 0;
  }

  // The text of key in language, or the key itself when the text is missing or empty; every
  // "{name}" takes its value from vars, or nothing when the value is absent or null.
  function t(key, vars, language) {
    const table = own(TEXT, language) ? TEXT[language] : TEXT.tr;
    const text = own(table, key) && table[key] !== "" ? table[key] : String(key);
    return text.replace(/\{([A-Za-z0-9_]+)\}/g, (_, name) => {
      const value = own(vars, name) ? vars[name] : null;
      return value === null || value === undefined ? "" : String(value);
    });
  }

  // Decimal sizes: GB with two decimals, MB with one from 100 KB on, whole KB (at least 1) below.
  function mb(bytes) {
    const b = num(bytes);
    if (b >= 1e9) return (b / 1e9).toFixed(2) + " GB";
    if (b >= 1e5) return (b / 1e6).toFixed(1) + " MB";
    return Math.max(1, Math.round(b / 1000)) + " KB";
  }

  function speedText(speed) {
    return (num(speed) / 1e6).toFixed(1) + " MB/s";
  }

  // Turns a failure text of the program into a sentence for the player. "busy", "offline:" and
  // "disk:" are the program's prefixes; anything else is shown as it stands.
  function errText(message, language) {
    const m = message === null || message === undefined ? "" : String(message);
    if (m === "busy") return t("errBusy", {}, language);
    if (m.startsWith("offline:")) {
      const noGame = m.includes("missing") || m.includes("damaged");
      return t(noGame ? "errOfflineNoGame" : "errOffline", {}, language);
    }
    if (m.startsWith("disk:")) {
      const room = /needs (\d+) MB, (\d+) MB free/.exec(m);
      let e;
      if (room) {
        e = t("needFree", { n: mb(Number(room[1]) * 1e6), f: mb(Number(room[2]) * 1e6) }, language);
      } else {
        e = m
          .slice(5)
          .replace(/\(os error \d+\)/g, "")
          .replace(/[()]/g, "")
          .trim();
      }
      return t("errDisk", { e }, language);
    }
    return t("error", { e: m }, language);
  }

  // A rejected command carries its failure text; a thrown Error (a broken bridge) its message.
  function failureText(reason) {
    if (typeof reason === "string") return reason;
    if (reason && typeof reason.message === "string") return reason.message;
    return String(reason);
  }

  // The summary that "ready" carries in msg; anything that is not a JSON object is an empty one.
  function readySummary(msg) {
    try {
      const parsed = JSON.parse(typeof msg === "string" ? msg : "");
      return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
    } catch (_) {
      return {};
    }
  }

  function percent(done, total) {
    const all = num(total);
    if (all <= 0) return 0;
    return Math.min(100, (100 * num(done)) / all);
  }

  // What the footer shows for a progress record. `text`, `detail` and `width` are absent when the
  // phase is unknown: those parts of the footer then stay as they are.
  function phaseView(record, language) {
    const last = record !== null && typeof record === "object" ? record : {};
    const phase = last.phase;
    const view = { cls: "", indet: false };
    if (phase === "starting") {
      Object.assign(view, { text: t("starting", {}, language), detail: "", width: 0 });
    } else if (phase === "query") {
      Object.assign(view, { text: t("query", {}, language), detail: "", indet: true });
    } else if (PROGRESS_PHASES.includes(phase)) {
      const pct = percent(last.done, last.total);
      const label = t(phase === "repair" ? "repairing" : phase, {}, language);
      const done = num(last.done);
      const total = num(last.total);
      const parts = [];
      if (num(last.speed) > 0 && phase !== "import") parts.push(speedText(last.speed));
      if (total !== 0) parts.push(mb(done) + " / " + mb(total));
      if (phase === "download" && total > done) parts.push(t("left", { s: mb(total - done) }, language));
      Object.assign(view, {
        text: label + " · " + Math.round(pct) + " %",
        detail: parts.join(" · "),
        width: pct,
      });
    } else if (phase === "ready") {
      const summary = readySummary(last.msg);
      const repaired = num(summary.repaired);
      const downloaded = num(summary.downloaded);
      let detail = "";
      if (repaired !== 0) detail = t("repaired", { n: repaired }, language);
      else if (downloaded !== 0) detail = t("updated", { s: mb(downloaded) }, language);
      Object.assign(view, {
        text: t(summary.offline === true ? "readyOffline" : "ready", {}, language),
        cls: "ok",
        detail,
        width: 100,
      });
    } else if (phase === "error") {
      Object.assign(view, { text: errText(last.msg, language), cls: "err", detail: "", width: 0 });
    } else if (phase === "moving") {
      Object.assign(view, { text: t("moving", {}, language), detail: "", indet: true });
    } else if (phase === "launcher") {
      Object.assign(view, { text: t("launcherUpd", { v: last.msg }, language), detail: "", indet: true });
    }
    if (typeof last.build === "string" && last.build !== "") view.build = last.build.slice(0, 10);
    return view;
  }

  // The background-download line, or null while there is nothing to show.
  function hdView(hd, language) {
    if (hd === null || typeof hd !== "object" || !(num(hd.total) > 0)) return null;
    const done = num(hd.done);
    const total = num(hd.total);
    const p = Math.min(100, Math.floor((100 * done) / total));
    const finished = hd.finished === true;
    const paused = hd.paused === true;
    const parts = [];
    if (finished) parts.push(t("hdDone", {}, language));
    else if (paused) parts.push(t("hdPaused", { p }, language));
    else parts.push(t("hd", { p }, language));
    if (!finished && !paused && num(hd.speed) > 0) parts.push(speedText(hd.speed));
    if (!finished) parts.push(mb(done) + " / " + mb(total));
    return {
      text: parts.join(" · "),
      buttonHidden: finished,
      buttonText: t(paused ? "resume" : "pause", {}, language),
    };
  }

  function textOf(value) {
    return value === null || value === undefined ? "" : String(value);
  }

  // The news entries to show: null while the answer is awaited, [] for "no news", else up to
  // eight items with plain texts (never markup; the page sets them with textContent).
  function newsView(newsData) {
    if (newsData === undefined) return null;
    const news = newsData !== null && typeof newsData === "object" ? newsData.news : null;
    const items = news !== null && typeof news === "object" && Array.isArray(news.items) ? news.items : [];
    return items.slice(0, NEWS_SHOWN).map((item) => {
      const entry = item !== null && typeof item === "object" ? item : {};
      return {
        pinned: entry.pinned === true,
        title: textOf(entry.title),
        date: textOf(entry.date),
        body: textOf(entry.body).replace(/\s+/g, " "),
      };
    });
  }

  function srvView(newsData, language) {
    if (newsData === undefined) return { dot: "", text: t("srvChecking", {}, language) };
    const status = newsData !== null && typeof newsData === "object" ? newsData.status : null;
    if (status !== null && typeof status === "object" && status.ok === true) {
      const online = status.online === undefined || status.online === null ? 0 : status.online;
      return { dot: "on", text: t("srvOn", { n: online }, language) };
    }
    return { dot: "off", text: t("srvOff", {}, language) };
  }

  // A saved choice wins; else the web view's language decides, Turkish when it reports none.
  // The page has texts for "tr" and "en" only, so another saved value counts as no choice.
  function chooseLang(saved, webViewLanguage) {
    if (typeof saved === "string" && LANGUAGES.includes(saved)) return saved;
    const reported = typeof webViewLanguage === "string" && webViewLanguage !== "" ? webViewLanguage : "tr";
    return reported.toLowerCase().startsWith("tr") ? "tr" : "en";
  }

  function firstChars(text, count) {
    return Array.from(textOf(text)).slice(0, count).join("");
  }

  // Wires the helpers to the markup. `env` supplies the document, the shell's page interface, the
  // web view's language and a timer, so that a test can drive the page with fakes.
  function createPage(env) {
    const doc = env.document;
    const shell = env.shell;
    const later = env.setTimeout || setTimeout;
    const $ = (id) => doc.getElementById(id);

    const el = {
      phase: $("phase"),
      pdetail: $("pdetail"),
      fill: $("fill"),
      hdLine: $("hdLine"),
      hdText: $("hdText"),
      hdBtn: $("hdBtn"),
      playBtn: $("playBtn"),
      repairBtn: $("repairBtn"),
      settingsBtn: $("settingsBtn"),
      pickBtn: $("pickBtn"),
      removeBtn: $("removeBtn"),
      closeSettings: $("closeSettings"),
      settings: $("settings"),
      langBtn: $("langBtn"),
      srvDot: $("srvDot"),
      srvText: $("srvText"),
      newsList: $("newsList"),
      build: $("build"),
      lver: $("lver"),
      folder: $("folder"),
      folder2: $("folder2"),
      free: $("free"),
    };

    const state = {
      lang: "tr",
      newsData: undefined,
      last: { phase: "starting" },
      hd: undefined,
      autoplay: false,
      retry: false,
      // The install folder of the last info, where the folder dialog opens.
      installDir: "",
    };

    const tr = (key, vars) => t(key, vars, state.lang);
    const invoke = (command, args) => shell.invoke(command, args === undefined ? {} : args);
    const ignore = () => {};

    function renderPhase() {
      const view = phaseView(state.last, state.lang);
      el.phase.className = "";
      el.fill.classList.remove("indet");
      if (view.text !== undefined) el.phase.textContent = view.text;
      if (view.cls) el.phase.classList.add(view.cls);
      if (view.detail !== undefined) el.pdetail.textContent = view.detail;
      if (view.indet) el.fill.classList.add("indet");
      else if (view.width !== undefined) el.fill.style.width = view.width + "%";
      if (view.build !== undefined) el.build.textContent = view.build;
      // The line is cut with an ellipsis; a long error sentence stays readable as its tooltip.
      el.phase.title = el.phase.textContent;
      if (state.last && state.last.phase === "ready") refreshInfo().catch(ignore);
    }

    function setBusy(busy) {
      const phase = state.last && state.last.phase;
      state.retry = !busy && phase === "error";
      el.playBtn.textContent = tr(state.retry ? "retry" : "play");
      el.playBtn.dataset.retry = state.retry ? "1" : "";
      el.playBtn.disabled = busy || (phase !== "ready" && !state.retry);
      el.repairBtn.disabled = busy;
      el.pickBtn.disabled = busy;
    }

    function showError(reason) {
      state.last = { phase: "error", msg: failureText(reason) };
      renderPhase();
      setBusy(false);
    }

    async function startCheck(repair) {
      setBusy(true);
      let started;
      try {
        started = await invoke("check", { repair });
      } catch (reason) {
        // The program answers true or false; a rejection means the bridge itself failed, and a
        // page left busy would have no way out but a restart.
        showError(reason);
        return;
      }
      if (started === false) {
        state.last = { phase: "error", msg: tr("busy") };
        renderPhase();
      }
    }

    async function refreshInfo() {
      const info = await invoke("info");
      const record = info !== null && typeof info === "object" ? info : {};
      const dir = textOf(record.install_dir);
      state.installDir = dir;
      el.lver.textContent = textOf(record.launcher);
      el.folder.textContent = dir;
      el.folder.title = dir;
      el.folder2.textContent = dir;
      el.free.textContent = num(record.free) !== 0 ? mb(record.free) : "-";
      if (typeof record.build === "string" && record.build !== "") el.build.textContent = record.build.slice(0, 10);
      return record;
    }

    function renderHd() {
      const view = hdView(state.hd, state.lang);
      if (view === null) return;
      el.hdLine.hidden = false;
      el.hdText.textContent = view.text;
      el.hdBtn.hidden = view.buttonHidden;
      el.hdBtn.textContent = view.buttonText;
    }

    function renderNews() {
      const entries = newsView(state.newsData);
      if (entries === null) return;
      el.newsList.replaceChildren();
      if (entries.length === 0) {
        const empty = doc.createElement("div");
        empty.className = "muted";
        empty.textContent = tr("noNews");
        el.newsList.appendChild(empty);
        return;
      }
      for (const entry of entries) {
        const item = doc.createElement("div");
        item.className = "item";
        const head = doc.createElement("div");
        head.className = "ttl";
        if (entry.pinned) {
          const pin = doc.createElement("span");
          pin.className = "pin";
          pin.textContent = tr("pinned");
          head.appendChild(pin);
        }
        const title = doc.createElement("span");
        title.className = "title";
        title.textContent = entry.title;
        head.appendChild(title);
        const date = doc.createElement("span");
        date.className = "date";
        date.textContent = entry.date;
        head.appendChild(date);
        const body = doc.createElement("div");
        body.className = "body";
        body.textContent = entry.body;
        item.appendChild(head);
        item.appendChild(body);
        el.newsList.appendChild(item);
      }
    }

    function renderSrv() {
      const view = srvView(state.newsData, state.lang);
      el.srvDot.className = view.dot ? "dot " + view.dot : "dot";
      el.srvText.textContent = view.text;
    }

    function applyLang() {
      doc.documentElement.lang = state.lang;
      for (const node of doc.querySelectorAll("[data-t]")) node.textContent = tr(node.getAttribute("data-t"));
      if (state.retry) el.playBtn.textContent = tr("retry");
      el.langBtn.textContent = state.lang === "tr" ? "EN" : "TR";
      for (const button of doc.querySelectorAll("[data-lang]")) {
        button.classList.toggle("on", button.getAttribute("data-lang") === state.lang);
      }
      renderNews();
      renderSrv();
      renderPhase();
      renderHd();
    }

    function setLang(language) {
      state.lang = language;
      invoke("set_lang", { lang: language }).catch(ignore);
      applyLang();
    }

    async function changeFolder(dir) {
      setBusy(true);
      state.last = { phase: "moving" };
      renderPhase();
      try {
        await invoke("set_install_dir", { dir });
      } catch (reason) {
        showError(reason);
        return;
      }
      // The folder has moved; a failed look at it must not keep the new folder from being checked.
      await refreshInfo().catch(ignore);
      await startCheck(false);
    }

    async function pickFolder() {
      let dir = null;
      const options = { directory: true, multiple: false, title: tr("folder") };
      // The dialog opens on the current install folder, not on the toolkit's recent files.
      if (state.installDir !== "") options.defaultPath = state.installDir;
      try {
        dir = await shell.dialog.open(options);
      } catch (reason) {
        // A folder that the program cannot take (a name that is not text) is said, not dropped.
        showError(reason);
        return;
      }
      if (typeof dir !== "string" || dir === "") return;
      await changeFolder(dir);
    }

    async function removeData() {
      const dialog = shell.dialog;
      if (dialog && typeof dialog.ask === "function") {
        let yes = false;
        try {
          yes = await dialog.ask(tr("removeAsk"), { title: PRODUCT, kind: "warning" });
        } catch (_) {
          // No answer is not a yes: nothing is deleted.
          return;
        }
        if (yes !== true) return;
      }
      try {
        await invoke("uninstall_data", { all: false });
      } catch (reason) {
        showError(reason);
      }
    }

    function onPlay() {
      if (state.retry) {
        startCheck(false);
        return;
      }
      invoke("play").catch(showError);
    }

    function onPatch(payload) {
      state.last = payload !== null && typeof payload === "object" ? payload : { phase: undefined };
      renderPhase();
      const phase = state.last.phase;
      setBusy(phase !== "ready" && phase !== "error");
      if (state.autoplay && phase === "ready") {
        state.autoplay = false;
        later(() => invoke("play").catch(ignore), AUTOPLAY_DELAY_MS);
      }
    }

    function onHd(payload) {
      if (payload === null || typeof payload !== "object") return;
      state.hd = payload;
      renderHd();
    }

    function onLauncherUpdate(version) {
      state.last = { phase: "launcher", msg: textOf(version) };
      renderPhase();
    }

    function onLauncherUpdateFailed() {
      if (state.last && state.last.phase === "launcher") {
        state.last = { phase: "starting" };
        renderPhase();
      }
      el.pdetail.textContent = tr("launcherUpdFail");
    }

    function onRecheck() {
      state.last = { phase: "query" };
      renderPhase();
      setBusy(true);
    }

    function onHdButton() {
      if (!state.hd) return;
      state.hd.paused = !(state.hd.paused === true);
      invoke("hd_pause", { paused: state.hd.paused }).catch(ignore);
      renderHd();
    }

    function report(tag) {
      const entries = [];
      for (const node of el.newsList.children) entries.push(firstChars(node.textContent, 60));
      const labels = [];
      for (const node of doc.querySelectorAll("[data-t]")) {
        if (labels.length === 6) break;
        labels.push(node.textContent);
      }
      const shown = {
        lang: doc.documentElement.lang,
        phase: el.phase.textContent,
        phaseClass: el.phase.className,
        detail: el.pdetail.textContent,
        play: el.playBtn.textContent,
        playDisabled: el.playBtn.disabled === true,
        repairDisabled: el.repairBtn.disabled === true,
        srv: el.srvText.textContent,
        srvDot: el.srvDot.className,
        news: entries,
        build: el.build.textContent,
        folder: el.folder.textContent,
        free: el.free.textContent,
        hd: el.hdLine.hidden ? "" : el.hdText.textContent,
        labels,
      };
      const msg = textOf(tag) + " " + JSON.stringify(shown);
      return invoke("test_log", { msg }).catch(ignore);
    }

    function installHandlers() {
      el.playBtn.addEventListener("click", onPlay);
      el.repairBtn.addEventListener("click", () => startCheck(true));
      el.settingsBtn.addEventListener("click", () => {
        el.settings.hidden = false;
      });
      el.closeSettings.addEventListener("click", () => {
        el.settings.hidden = true;
      });
      el.pickBtn.addEventListener("click", pickFolder);
      el.removeBtn.addEventListener("click", removeData);
      el.hdBtn.addEventListener("click", onHdButton);
      el.langBtn.addEventListener("click", () => setLang(state.lang === "tr" ? "en" : "tr"));
      for (const button of doc.querySelectorAll("[data-lang]")) {
        button.addEventListener("click", () => setLang(button.getAttribute("data-lang")));
      }
    }

    function listenAll() {
      const handlers = {
        patch: onPatch,
        hd: onHd,
        "launcher-update": onLauncherUpdate,
        "launcher-update-failed": onLauncherUpdateFailed,
        recheck: onRecheck,
      };
      return Promise.all(
        Object.keys(handlers).map((name) =>
          Promise.resolve()
            .then(() => shell.listen(name, (event) => handlers[name](event ? event.payload : undefined)))
            .catch(ignore),
        ),
      );
    }

    async function start() {
      installHandlers();
      await listenAll();
      let info = {};
      try {
        info = await refreshInfo();
      } catch (_) {
        // Without an answer the page still starts: web view language, no autoplay.
      }
      state.autoplay = info.autoplay === true;
      state.lang = chooseLang(info.lang, env.language);
      applyLang();
      setBusy(true);
      startCheck(false);
      invoke("news")
        .then(
          (answer) => {
            state.newsData = answer;
          },
          () => {
            state.newsData = {};
          },
        )
        .then(() => {
          renderNews();
          renderSrv();
        });
    }

    return { start, state, changeFolder, report, setLang, applyLang, setBusy, renderPhase };
  }

  const api = {
    TEXT,
    t,
    mb,
    errText,
    failureText,
    readySummary,
    phaseView,
    hdView,
    newsView,
    srvView,
    chooseLang,
    createPage,
  };

  if (typeof module !== "undefined" && module.exports) {
    module.exports = api;
  } else if (root.document && root.zarvoShell) {
    const page = createPage({
      document: root.document,
      shell: root.zarvoShell,
      language: root.navigator ? root.navigator.language : "",
      setTimeout: root.setTimeout.bind(root),
    });
    // Test hooks: the folder dialog cannot be clicked by a script, and the report is how a test
    // reads back what the page shows.
    root.zoChangeFolder = (dir) => page.changeFolder(textOf(dir));
    root.zoReport = (tag) => page.report(tag);
    page.start();
  }
})(typeof window !== "undefined" ? window : globalThis);
