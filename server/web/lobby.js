// The lobby in the browser: a seat in the crew over the same /ws protocol as the desktop
// program, with a clock-synced countdown for members who press Set Sail by hand.
import { ClockSync } from "./clock.js";
import { nameOf, online, regionOf, resultsLine, roleOf, sameServer, statusLabel, waitingFor } from "./crew.js";
import { onStateChange, perfMsAtAudio, playing, retune, sample, toneAt, wake } from "./tones.js";

const code = document.getElementById("code")?.textContent ?? "";

// What a test reads: the instant tone of each sail, as the browser's wall clock heard it.
export const heard = [];

// The name as the server and the desktop program take it: trimmed of white space, 2 to 20
// UTF-16 units; null when it cannot be.
const SPACE = "[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]+";
const TRIM = new RegExp(`^${SPACE}|${SPACE}$`, "g");
export function cleanName(text) {
  const name = String(text).replace(TRIM, "");
  return name.length >= 2 && name.length <= 20 ? name : null;
}

// sessionStorage only: the own name and this lobby's resume token, gone with the tab.
const store = {
  get(key) { try { return sessionStorage.getItem(key); } catch { return null; } },
  set(key, value) {
    try { value === null ? sessionStorage.removeItem(key) : sessionStorage.setItem(key, value); } catch { /* none */ }
  },
};
const TOKEN = "keelhaven.resume." + code;

// Elements: text from others only ever goes in as text.
function el(tag, props = {}, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === "class") e.className = v;
    else if (k === "text") e.textContent = v;
    else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
    else if (v === true) e.setAttribute(k, "");
    else if (v !== false && v != null) e.setAttribute(k, v);
  }
  e.append(...kids.filter((x) => x != null && x !== false));
  return e;
}

const state = {
  ws: null, open: false, wanted: false, features: [], leadMs: null, seq: 1,
  lobby: null, lobbyAt: 0, me: null, token: store.get(TOKEN), name: null, joining: false,
};
const has = (f) => state.features.includes(f);
const clock = new ClockSync((stamp) => send("time_sync", { client_time_ms: stamp }));

function send(type, data) {
  if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
  const message = data === undefined ? { type } : { type, data };
  state.ws.send(JSON.stringify({ protocol_version: 2, seq: state.seq++, message }));
  return true;
}

function connect() {
  state.wanted = true;
  if (state.ws) return;
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
  state.ws = ws;
  ws.onmessage = (e) => { if (state.ws === ws) receive(e.data); };
  ws.onclose = () => {
    if (state.ws !== ws) return;
    state.ws = null;
    state.open = false;
    clock.stop();
    render();
    if (state.wanted) setTimeout(() => { if (state.wanted) connect(); }, 2000);
  };
}

function disconnect() {
  state.wanted = false;
  const ws = state.ws;
  state.ws = null;
  state.open = false;
  clock.stop();
  if (ws) ws.close();
}

function receive(text) {
  let env;
  try { env = JSON.parse(text); } catch { return; }
  const m = env && typeof env.message === "object" && env.message;
  if (!m) return;
  const d = m.data && typeof m.data === "object" && !Array.isArray(m.data) ? m.data : {};
  switch (m.type) {
    case "connected":
      state.open = true;
      state.features = Array.isArray(d.features) ? d.features.filter((f) => typeof f === "string") : [];
      state.leadMs = Number.isInteger(d.sail_lead_ms) ? d.sail_lead_ms : null;
      clock.started(d.server_time_ms);
      if (state.token) send("resume_session", { resume_token: state.token });
      else if (state.joining) send("join_lobby", { code, username: state.name });
      return render();
    case "time_sync": return clock.answer(d);
    case "lobby_created": case "lobby_joined": case "session_resumed": return seated(m.type, d);
    case "lobby_updated":
      if (d.lobby && state.me) setLobby(d.lobby);
      return render();
    case "action_scheduled":
      if (Number.isInteger(d.execute_at_ms) && state.me) countdown.start(d.execute_at_ms);
      return;
    case "action_cancelled":
      return countdown.cancel(d.execute_at_ms, typeof d.by_username === "string" ? d.by_username : "?");
    case "removed":
      return unseated(typeof d.message === "string" ? d.message : "You were removed from the lobby.");
    case "error": return serverError(d.message == null ? "unknown error" : String(d.message));
    default: return;
  }
}

function setLobby(lobby) {
  state.lobby = lobby;
  state.lobbyAt = performance.now();
}

const players = () => (state.lobby && Array.isArray(state.lobby.players) ?
  state.lobby.players.filter((p) => p && typeof p === "object") : []);
const mine = () => players().find((p) => p.id === state.me) ?? null;

function seated(type, d) {
  if (!d.lobby || typeof d.player_id !== "string") return;
  const first = !state.me;
  state.me = d.player_id;
  state.token = typeof d.resume_token === "string" ? d.resume_token : null;
  store.set(TOKEN, state.token);
  state.joining = false;
  setLobby(d.lobby);
  showLobby();
  wake();  // after a reload the browser may hold it until the next press: the page offers one
  // A new seat starts at the main menu: a member joining a crew usually is.
  const status = mine()?.game_status;
  if (type === "lobby_joined" && first && status !== "main_menu" && status !== "in_game") setGame("main_menu");
  else if (has("preflight") && mine()?.press_by_hand !== true) setGame(status);
  render();
}

function unseated(message) {
  countdown.cancel(null, null);
  state.me = null;
  state.lobby = null;
  state.token = null;
  store.set(TOKEN, null);
  disconnect();
  showInvite(message);
}

function serverError(message) {
  if (message === "Unknown message type." && clock.refused()) return;
  if (message === "Session expired." && state.token) {
    // The seat is gone (left, removed, or its grace ran out): the name can take a new one.
    state.token = null;
    store.set(TOKEN, null);
    if (state.me) { state.me = null; state.lobby = null; }
    disconnect();
    return showInvite("Your seat in this lobby has ended. Join again to take a new one.");
  }
  if (message === "Session resumed elsewhere.") state.wanted = false;
  if (!state.me) {
    state.joining = false;
    return showFormError(message);
  }
  notice(message);
}

function setGame(status) {
  const data = { status, server_info: null };
  if (has("preflight")) data.press_by_hand = true;
  send("update_game", data);
}

// ---- The invite view: "Join in the browser" and the name form.

const invite = document.getElementById("invite");
const joinButton = document.getElementById("browser-join");
let form = null;

function showForm(message) {
  if (!form) {
    const input = el("input", { id: "name", name: "name", autocomplete: "nickname", maxlength: "40",
      required: true, spellcheck: "false" });
    form = el("form", { class: "name", id: "name-form", novalidate: true },
      el("label", { for: "name", text: "Your name" }), input,
      el("button", { type: "submit", id: "name-join", text: "Join" }),
      el("p", { class: "error", id: "form-error", role: "alert", text: "" }));
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      wake();
      const name = cleanName(input.value);
      if (!name) return showFormError("Username must be 2 to 20 characters.");
      state.name = name;
      store.set("keelhaven.name", name);
      state.joining = true;
      showFormError("");
      if (state.open) send("join_lobby", { code, username: name });
      else connect();
    });
    joinButton.parentElement.after(form);
    input.value = store.get("keelhaven.name") ?? "";
  }
  form.hidden = false;
  showFormError(message ?? "");
  form.querySelector("input").focus();
}

function showFormError(message) {
  if (!form) showForm(message);
  form.querySelector(".error").textContent = message;
}

function showInvite(message) {
  view.root?.remove();
  view.root = null;
  invite.hidden = false;
  document.body.classList.remove("in-lobby");
  showForm(message);
}

if (joinButton) {
  joinButton.hidden = false;
  joinButton.addEventListener("click", () => { wake(); showForm(); });
}

// ---- The lobby view.

const view = { root: null };

function showLobby() {
  if (view.root) return;
  invite.hidden = true;
  const b = (id, text, onclick, cls = "plain") => el("button", { id, type: "button", class: cls, text, onclick });
  view.size = el("span", { class: "size" });
  view.conn = el("span", { class: "muted", id: "connection" });
  view.closed = el("span", { class: "chip", text: "Closed to new members", hidden: true });
  view.notice = el("p", { class: "line warn", id: "notice", role: "alert", hidden: true });
  view.crew = el("ul", { class: "crew", id: "crew" });
  view.same = el("p", { class: "line", id: "same-server", hidden: true });
  view.results = el("p", { class: "line", id: "results", hidden: true });
  view.big = el("div", { class: "big", id: "count-number", "aria-live": "off" });
  view.note = el("p", { class: "note", id: "count-note", "aria-live": "polite" });
  view.sailed = b("sailed", "Sailed", () => countdown.sailed(), "");
  view.stop = b("stop", "Stop", () => send("stop_action", { action: "set_sail" }));
  view.sound = b("sound", "Turn on the countdown sound", () => { wake(); render(); });
  view.count = el("section", { class: "count", id: "countdown", hidden: true }, view.big, view.note,
    el("div", { class: "controls" }, view.sailed, view.stop));
  view.ready = b("ready", "Not Ready", () => send("set_ready", { ready: mine()?.is_ready !== true }));
  view.menu = b("at-menu", "At the main menu", () => setGame("main_menu"));
  view.ingame = b("in-game", "In game", () => setGame("in_game"));
  view.sail = b("set-sail", "Set Sail", () => sailPressed(), "");
  view.leave = b("leave", "Leave", () => { send("leave_lobby"); unseated(""); });
  view.lead = el("select", { id: "lead", "aria-label": "Countdown length" },
    ...[3000, 5000, 10000].map((ms) => el("option", { value: String(ms), text: `${ms / 1000} s` })));
  view.lead.value = String([5000, 10000].includes(state.leadMs) ? state.leadMs : 3000);
  view.openButton = b("open-lobby", "", () => send("set_lobby_open", { open: state.lobby.open === false }));
  view.waiting = el("p", { class: "line", id: "waiting", hidden: true });
  view.owner = el("div", { class: "owner", id: "owner-controls" }, view.lead, view.openButton);
  view.root = el("main", { class: "lobby", id: "lobby" },
    el("div", { class: "head" }, el("p", { class: "code", text: code }), view.size, view.closed, view.conn),
    view.notice, view.count, view.sound,
    el("div", { class: "controls" }, view.ready,
      el("div", { class: "group", role: "group", "aria-label": "Where you are" }, view.menu, view.ingame),
      view.sail, view.leave),
    view.waiting, view.owner, view.crew, view.same, view.results);
  document.body.append(view.root);
  document.body.classList.add("in-lobby");
  onStateChange(() => render());
}

let confirmUntil = 0;
function sailPressed() {
  const waiting = waitingFor(players(), state.me, has("preflight"));
  // All ready but someone cannot be clicked for: a second press within 5 s sails anyway.
  if (waiting && !waiting.includes(" - not ready") && performance.now() > confirmUntil) {
    confirmUntil = performance.now() + 5000;
    setTimeout(render, 5100);
    return render();
  }
  confirmUntil = 0;
  const data = { action: "set_sail" };
  if (has("sail_lead")) data.lead_ms = Number(view.lead.value);
  send("trigger_action", data);
  render();
}

const removing = new Map();  // player id -> until when the second press removes
function removePressed(id) {
  if ((removing.get(id) ?? 0) > performance.now()) {
    removing.delete(id);
    send("remove_member", { player_id: id });
  } else {
    removing.set(id, performance.now() + 4000);
    setTimeout(render, 4100);
  }
  render();
}

let noticeTimer = 0;
function notice(message) {
  if (!view.root) return;
  view.notice.textContent = message;
  view.notice.hidden = !message;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => { view.notice.hidden = true; }, 8000);
}

function card(p, marked, owner) {
  const isMe = p.id === state.me;
  const region = regionOf(p);
  const chips = [
    el("span", { class: "chip", text: roleOf(p) }),
    el("span", { class: p.is_ready === true ? "chip ready" : "chip unready", text: p.is_ready === true ? "Ready" : "Not Ready" }),
    el("span", { class: "chip", text: statusLabel(p.game_status) }),
    el("span", { class: region.wish ? "chip wish" : "chip", text: region.text,
      title: region.wish ? "Preferred region, not on a server yet" : null }),
  ];
  if (p.press_by_hand === true) chips.push(el("span", { class: "chip", text: "Presses by hand" }));
  else if (p.can_click === false) chips.push(el("span", { class: "chip bad", text: "Cannot be clicked for" }));
  if (!online(p)) {
    const left = Number.isInteger(p.seat_kept_ms) ?
      Math.max(0, Math.ceil((p.seat_kept_ms - (performance.now() - state.lobbyAt)) / 1000)) : null;
    chips.push(el("span", { class: "chip away", text: left === null ? "Offline" : `Offline - seat kept ${left} s` }));
  }
  const remove = owner && !isMe && has("crew_admin") ? el("button", { type: "button", class: "plain",
    text: (removing.get(p.id) ?? 0) > performance.now() ? "Remove?" : "Remove",
    "aria-label": "Remove " + nameOf(p), onclick: () => removePressed(p.id) }) : null;
  return el("li", { class: "card" + (online(p) ? "" : " offline") + (marked ? " same" : ""), "data-id": p.id },
    el("p", { class: "name" }, el("span", { text: nameOf(p) + (isMe ? " (You)" : "") }), remove),
    el("div", { class: "chips" }, ...chips));
}

function render() {
  if (!view.root) return;
  const list = players();
  const me = mine();
  const owner = me?.is_owner === true;
  const max = Number.isInteger(state.lobby?.max_players) ? state.lobby.max_players : 6;
  const offline = list.filter((p) => !online(p)).length;
  view.size.textContent = `${list.length - offline} of ${max} crew members` + (offline ? ` - ${offline} offline` : "");
  view.conn.textContent = state.open ? "" : "Reconnecting to server...";
  view.closed.hidden = !(has("crew_admin") && state.lobby?.open === false);
  const same = sameServer(list, state.me);
  view.crew.replaceChildren(...list.map((p, i) => card(p, same.marked[i], owner)));
  view.same.textContent = same.line;
  view.same.hidden = !same.line;
  const results = has("sail_results") ? resultsLine(state.lobby?.last_sail, list) : "";
  view.results.textContent = results ? "Last sail: " + results : "";
  view.results.hidden = !results;
  const waiting = owner ? waitingFor(list, state.me, has("preflight")) : "";
  view.waiting.textContent = waiting;
  view.waiting.hidden = !waiting;
  view.ready.textContent = me?.is_ready === true ? "Ready" : "Not Ready";
  view.ready.setAttribute("aria-pressed", String(me?.is_ready === true));
  view.menu.setAttribute("aria-pressed", String(me?.game_status === "main_menu"));
  view.ingame.setAttribute("aria-pressed", String(me?.game_status === "in_game"));
  view.sail.disabled = !owner;
  view.sail.textContent = performance.now() < confirmUntil ? "Set Sail anyway" : "Set Sail";
  view.lead.hidden = !has("sail_lead");
  view.openButton.hidden = !has("crew_admin");
  view.openButton.textContent = state.lobby?.open === false ? "Open to new members" : "Close to new members";
  view.owner.hidden = !owner || (!has("sail_lead") && !has("crew_admin"));
  view.sound.hidden = playing() || !countdown.at;
  for (const b of [view.ready, view.menu, view.ingame, view.leave]) b.disabled = !state.open && b !== view.leave;
  if (offline) {
    clearTimeout(render.timer);
    render.timer = setTimeout(render, 1000);
  }
}

// ---- The countdown: a large count, 3-2-1 tones and the instant's tone on the audio clock,
// "Press Set Sail now" at the instant, and the member's own mark of having sailed.

const countdown = {
  at: null, timers: [], tones: [], ticker: 0, sailedMs: null,

  start(at) {
    this.clear();
    this.at = at;
    this.reached = false;
    this.planned = null;
    this.sailedMs = null;
    view.count.hidden = false;
    view.big.className = "big";
    view.sailed.hidden = true;
    view.stop.hidden = !has("sail_stop");
    for (const k of [3, 2, 1, 0]) this.arm(at, k);
    this.ticker = setInterval(() => this.tick(), 50);
    this.tick();
    render();
  },

  // Each tone is handed to the audio clock shortly before it is due, with the clock's
  // estimate of then; one already past is not played late.
  arm(at, k) {
    const due = at - k * 1000;
    const ahead = due - clock.serverNowMs();
    if (ahead < 0) return;
    this.timers.push(setTimeout(() => {
      if (this.at !== at) return;
      const tone = toneAt(clock.localUsAtServerMs(due), k === 0);
      if (tone) this.tones.push(tone);
    }, Math.max(0, ahead - 400)));
    // The last moments before the instant are checked more often than the count's ticks.
    if (k === 0) for (const before of [120, 80, 50, 30, 20, 12, 6]) this.timers.push(setTimeout(() => this.retune(), ahead - before));
  },

  retune() {
    sample();
    this.tones = this.tones.map(retune);
    // The instant as last scheduled, converted while it could still be moved.
    const final = this.tones.find((t) => t.final);
    if (final && !this.reached) this.planned = performance.timeOrigin + perfMsAtAudio(final.t);
  },

  // What a test reads once the instant's tone has sounded, by the browser's wall clock: when it
  // was scheduled for at the last check before it, and when the audio clock, as it ran
  // meanwhile, played it (a stall of the output after that check moves only the second).
  record() {
    const tone = this.tones.find((t) => t.final);
    heard.push({ execute_at_ms: this.at, wall_ms: tone ? this.planned : null,
      played_ms: tone ? performance.timeOrigin + perfMsAtAudio(tone.t) : null });
  },

  tick() {
    this.retune();
    const left = this.at - clock.serverNowMs();
    if (this.reached) {
      if (left < -500) {
        clearInterval(this.ticker);
        this.record();
      }
      return;
    }
    if (left > 0) {
      view.big.textContent = String(Math.ceil(left / 1000));
      view.note.textContent = "Press Set Sail in the game when the count reaches zero.";
      view.sailed.hidden = left > 1000 || this.sailedMs !== null;
      return;
    }
    this.reached = true;
    view.big.className = "now";
    view.big.textContent = "Press Set Sail now";
    view.stop.hidden = true;
    if (this.sailedMs === null) {
      view.sailed.hidden = false;
      view.sailed.focus();
    }
    const at = this.at;
    this.timers.push(setTimeout(() => { if (this.at === at) this.end(); }, 30000));
  },

  sailed() {
    if (this.at === null || this.sailedMs !== null) return;
    const late = Math.round(clock.serverNowMs() - this.at);
    this.sailedMs = late;
    view.sailed.hidden = true;
    view.note.textContent = late === 0 ? "Sailed on the instant." :
      `Sailed ${Math.abs(late)} ms ${late > 0 ? "after" : "before"} the instant.`;
    if (has("sail_results")) send("sail_result", { execute_at_ms: this.at, outcome: "by_hand", late_ms: late });
  },

  cancel(at, by) {
    if (this.at === null || (at !== null && at !== this.at)) return;
    this.clear();
    if (by === null) return this.end();
    view.big.className = "now";
    view.big.textContent = "Stopped";
    view.note.textContent = `Set Sail stopped by ${by}.`;
    view.sailed.hidden = true;
    view.stop.hidden = true;
    this.timers.push(setTimeout(() => this.end(), 5000));
  },

  clear() {
    clearInterval(this.ticker);
    for (const t of this.timers) clearTimeout(t);
    for (const t of this.tones) t.stop();
    this.timers = [];
    this.tones = [];
  },

  end() {
    this.clear();
    this.at = null;
    if (view.root) view.count.hidden = true;
    render();
  },
};

document.addEventListener("keydown", (e) => {
  if (e.key === "Escape" && countdown.at !== null && has("sail_stop") && !view.stop.hidden) send("stop_action", { action: "set_sail" });
});

// A reload keeps the seat: the token in this tab's storage resumes it.
if (state.token && code) {
  invite.hidden = true;
  connect();
}
