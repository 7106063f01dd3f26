// The lobby page in Debian's Chromium (driven by playwright-core, no browser of its own)
// against the real keelhaven-server on a loopback port, with protocol bots as the other
// members. Run by CTest: node --experimental-websocket lobby_page.test.mjs
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";

const SERVER = process.env.KHV_SERVER_BIN;
const MODULES = process.env.KHV_WEB_TEST_MODULES;
const SHOTS = process.env.KHV_SCREENSHOT_DIR;
const USERNAMES = process.env.KHV_USERNAME_CASES;

let chromiumPath = "";
try { chromiumPath = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim(); } catch { /* none */ }
if (!chromiumPath) {
  console.log("SKIP: no chromium on PATH (scripts/setup installs Debian's)");
  process.exit(77);
}
let playwright;
try {
  playwright = createRequire(MODULES + "/")("playwright-core");
} catch {
  console.error(`playwright-core is not installed in ${MODULES}: run scripts/setup`);
  process.exit(1);
}

const children = new Set();
process.on("exit", () => { for (const c of children) c.kill("SIGKILL"); });

async function startServer(args = []) {
  const child = spawn(SERVER, ["--bind", "127.0.0.1", "--port", "0", ...args], { stdio: ["ignore", "pipe", "ignore"] });
  children.add(child);
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (d) => {
      out += d;
      const m = out.match(/listening on ws:\/\/127\.0\.0\.1:(\d+)\/ws/);
      if (m) resolve(Number(m[1]));
    });
    child.on("exit", (code) => reject(new Error(`keelhaven-server exited with ${code}`)));
  });
  child.stdout.resume();
  const stop = () => { child.kill("SIGTERM"); children.delete(child); };
  return { port, origin: `http://127.0.0.1:${port}`, stop };
}

// A member as the desktop program talks to the server.
class Bot {
  static async open(server) {
    const bot = new Bot(new WebSocket(`ws://127.0.0.1:${server.port}/ws`));
    await bot.next("connected");
    return bot;
  }
  constructor(ws) {
    this.ws = ws;
    this.seq = 1;
    this.log = [];
    this.read = 0;
    this.waiters = new Set();
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data).message;
      this.log.push({ type: m.type, data: m.data ?? {}, at: performance.now() });
      if (m.data?.lobby) this.lobby = m.data.lobby;
      if (m.type === "connected") this.features = m.data.features ?? [];
      for (const w of this.waiters) w();
    };
  }
  send(type, data) {
    this.ws.send(JSON.stringify({ protocol_version: 2, seq: this.seq++, message: data ? { type, data } : { type } }));
  }
  // The first message from now on (or from `from`, an index of the log) of that type for which pred holds.
  next(type, pred = () => true, { from = this.read, timeout = 3000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.log.length; i++) {
          const m = this.log[i];
          if (m.type === type && pred(m.data)) {
            this.waiters.delete(check);
            clearTimeout(timer);
            this.read = i + 1;
            return resolve(m);
          }
        }
      };
      const timer = setTimeout(() => {
        this.waiters.delete(check);
        reject(new Error(`no ${type} within ${timeout} ms; last: ${JSON.stringify(this.log.slice(-3))}`));
      }, timeout);
      this.waiters.add(check);
      check();
    });
  }
  mark() { this.read = this.log.length; return this.read; }
  player(name) { return this.lobby?.players.find((p) => p.username === name); }
  // The lobby as this member sees it once pred holds of it.
  lobbyWhere(pred, timeout) { return this.next("lobby_updated", (d) => pred(d.lobby), { timeout }); }
  close() { this.ws.close(); }
}

async function createLobby(server, name = "Anne") {
  const bot = await Bot.open(server);
  bot.send("create_lobby", { username: name });
  await bot.next("lobby_created");
  return bot;
}

async function joinLobby(server, code, name) {
  const bot = await Bot.open(server);
  bot.send("join_lobby", { code, username: name });
  await bot.next("lobby_joined");
  return bot;
}

let browser;
before(async () => {
  browser = await playwright.chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required", "--disable-background-networking",
      "--disable-component-update", "--disable-quic"],
  });
});
after(async () => { await browser?.close(); });

async function openPage(server, code, { width = 1280, height = 720, before: init } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  page.consoleLines = [];
  page.on("console", (m) => page.consoleLines.push(m.text()));
  page.on("pageerror", (e) => page.consoleLines.push("pageerror: " + e.message));
  if (init) await page.addInitScript(init);
  await page.goto(`${server.origin}/join/${code}`);
  return page;
}

// Returns when the last press went out.
async function joinInBrowser(page, name) {
  await page.click("#browser-join");
  await page.fill("#name", name);
  const t0 = performance.now();
  await page.click("#name-join");
  return t0;
}

// A server, an owner program and a page on the lobby's invite.
async function lobbyWithPage() {
  const server = await startServer();
  const anne = await createLobby(server);
  return { server, anne, page: await openPage(server, anne.lobby.code) };
}

const cardOf = (page, name) => page.locator("#crew li", { has: page.locator(".name span", { hasText: name }) });

// Milliseconds until the page shows what `fn` (run in the page) finds true. Asked from here
// every 10 ms: Playwright's own in-page polling compiles the predicate, which the page's
// policy forbids, so it fails whenever the first look is not yet true.
async function pageSees(page, fn, arg) {
  const t0 = performance.now();
  for (;;) {
    if (await page.evaluate(fn, arg)) return performance.now() - t0;
    if (performance.now() - t0 > 3000) throw new Error(`the page did not show it within 3 s: ${fn}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
const chipsOf = (name) => [...document.querySelectorAll("#crew li")]
  .find((li) => li.querySelector(".name span").textContent.startsWith(name))?.querySelector(".chips").textContent ?? "";

describe("a browser member and a program in one lobby", () => {
  let server, anne, page;
  before(async () => ({ server, anne, page } = await lobbyWithPage()));
  after(() => { anne?.close(); server?.stop(); });

  test("each sees the other's name, readiness and game state within 500 ms", async () => {
    anne.mark();
    let t0 = await joinInBrowser(page, "  Mary Read ");
    const joined = await anne.lobbyWhere((l) => l.players.some((p) => p.username === "Mary Read"));
    assert.ok(joined.at - t0 < 500, `join seen after ${joined.at - t0} ms`);
    await cardOf(page, "Anne").waitFor({ timeout: 500 });
    assert.equal(await cardOf(page, "Mary Read (You)").count(), 1);
    const mary = anne.player("Mary Read");
    // A new browser seat says where it is: at the main menu, pressing by hand where that is served.
    assert.equal(mary.game_status, "main_menu");
    if (anne.features.includes("preflight")) assert.equal(mary.press_by_hand, true);

    const seen = [];
    anne.send("set_ready", { ready: true });
    seen.push(["owner ready", await pageSees(page, (n) => {
      const li = [...document.querySelectorAll("#crew li")].find((x) => x.textContent.startsWith(n));
      return li?.querySelector(".chip.ready")?.textContent === "Ready";
    }, "Anne")]);
    anne.send("update_game", { status: "in_game", server_info: { ip: "20.1.2.3", port: 30001, city: "London", region: "Europe" } });
    seen.push(["owner in game", await pageSees(page, `(${chipsOf})("Anne").includes("In GameRegion: London")`)]);

    for (const [button, check] of [
      ["#ready", (p) => p.is_ready === true],
      ["#in-game", (p) => p.game_status === "in_game" && p.server_info === null],
      ["#at-menu", (p) => p.game_status === "main_menu"],
      ["#ready", (p) => p.is_ready === false],
    ]) {
      anne.mark();
      t0 = performance.now();
      await page.click(button);
      const m = await anne.lobbyWhere((l) => check(l.players.find((p) => p.username === "Mary Read")));
      seen.push([button, m.at - t0]);
    }
    for (const [what, ms] of seen) assert.ok(ms < 500, `${what}: ${ms.toFixed(0)} ms`);
    assert.equal(await page.locator("#ready").textContent(), "Not Ready");
    assert.equal(await page.locator("#set-sail").isDisabled(), true, "only the owner sets sail");
  });

  test("the name follows the rule the server and the desktop share; the server's refusal shows", async () => {
    const table = JSON.parse(readFileSync(USERNAMES, "utf8"));
    const kept = await page.evaluate(async (rows) => {
      const { cleanName } = await import("/web/lobby.js");
      return rows.map((r) => cleanName(r.name));
    }, table.rows);
    table.rows.forEach((r, i) => assert.equal(kept[i], r.kept, JSON.stringify(r.name)));

    const other = await openPage(server, anne.lobby.code, { width: 390, height: 844 });
    anne.mark();
    await joinInBrowser(other, "a");
    await other.locator("#form-error", { hasText: "Username must be 2 to 20 characters." }).waitFor({ timeout: 1000 });
    await other.fill("#name", table.hidden.names[2]);
    await other.click("#name-join");
    await other.locator("#form-error", { hasText: table.hidden.error }).waitFor({ timeout: 2000 });
    await other.fill("#name", "mary read");
    await other.click("#name-join");
    await other.locator("#form-error", { hasText: "taken" }).waitFor({ timeout: 2000 });
    assert.equal(anne.lobby.players.length, 2, "no refused name took a seat");
    await other.context().close();
  });

  test("leaving frees the seat and forgets the token", async () => {
    anne.mark();
    const t0 = performance.now();
    await page.click("#leave");
    const m = await anne.lobbyWhere((l) => l.players.length === 1);
    assert.ok(m.at - t0 < 500);
    await page.locator("#browser-join").waitFor();
    assert.deepEqual(await page.evaluate(() => Object.keys(sessionStorage)), ["keelhaven.name"]);
  });
});

// The page's own view of the sail: the instant tones it scheduled, as the browser's wall clock heard them.
const heardBy = (page) => page.evaluate(async () => (await import("/web/lobby.js")).heard);
async function heardFor(page, at, timeout) {
  for (const end = performance.now() + timeout; performance.now() < end;) {
    const h = (await heardBy(page)).find((x) => x.execute_at_ms === at);
    if (h) return h;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`the page heard no instant tone for ${at}: ${JSON.stringify(await heardBy(page))}, ` +
    `console: ${page.consoleLines.join(" | ")}`);
}

async function readyInPage(page, owner, name) {
  if (owner.player(name)?.is_ready === true) return;
  owner.mark();
  await page.click("#ready");
  await owner.lobbyWhere((l) => l.players.find((p) => p.username === name)?.is_ready === true);
}

// Sails once; the instant, and what the page heard for it.
async function sail(page, owner, name, { timeout = 3000 } = {}) {
  await readyInPage(page, owner, name);
  if (owner.player("Anne").is_ready !== true) {  // readiness resets at each instant where served
    owner.send("set_ready", { ready: true });
    await owner.lobbyWhere((l) => l.players.find((p) => p.username === "Anne").is_ready === true);
  }
  owner.mark();
  owner.send("trigger_action", { action: "set_sail" });
  const at = (await owner.next("action_scheduled")).data.execute_at_ms;
  return { at, heard: await heardFor(page, at, timeout + 2000) };
}

describe("the countdown", () => {
  test("30 sails with the browser's clock 3 s off: the instant's tone within 5 ms of execute_at_ms at p99", async () => {
    const server = await startServer(["--sail-lead-ms", "1200"]);
    const anne = await createLobby(server);
    anne.send("set_ready", { ready: true });
    // The machine's clock is off: Date and the page's clock module alike.
    const page = await openPage(server, anne.lobby.code, {
      before: () => { const now = Date.now; Date.now = () => now() + 3000; },
    });
    await page.evaluate(async () => (await import("/web/clock.js")).setSkewMs(3000));
    await joinInBrowser(page, "Mary Read");
    await anne.lobbyWhere((l) => l.players.length === 2);
    await page.waitForTimeout(800);  // the quick round of clock samples

    const errors = [], played = [];
    for (let i = 0; i < 30; i++) {
      const { at, heard } = await sail(page, anne, "Mary Read");
      errors.push(heard.wall_ms - at);
      played.push(heard.played_ms - at);
      if (i === 0) {
        await page.locator("#count-number", { hasText: "Press Set Sail now" }).waitFor({ timeout: 1000 });
        anne.mark();
        await page.click("#sailed");
        const note = await page.locator("#count-note").textContent();
        assert.match(note, /^Sailed \d+ ms after the instant\.$/);
        if (anne.features.includes("sail_results")) {
          const m = await anne.lobbyWhere((l) => l.last_sail?.results.some((r) => r.outcome === "by_hand"));
          const r = m.data.lobby.last_sail.results.find((x) => x.outcome === "by_hand");
          assert.equal(r.late_ms, Number(note.match(/\d+/)[0]));
        }
      }
    }
    const sorted = errors.map(Math.abs).sort((a, b) => a - b);
    const p99 = sorted[Math.ceil(0.99 * sorted.length) - 1];
    const mean = errors.reduce((a, b) => a + b, 0) / errors.length;
    console.log(`instant tone minus execute_at_ms over ${errors.length} sails: mean ${mean.toFixed(2)} ms, ` +
      `p50 |${sorted[14].toFixed(2)}| ms, p99 |${p99.toFixed(2)}| ms, max |${sorted.at(-1).toFixed(2)}| ms`);
    // As played by the audio output, read back afterwards (headless Chromium's stand-in output
    // drops a 10 ms buffer now and then on a busy machine): shown, not held to the bound.
    console.log(`as played: ${played.map((e) => e.toFixed(1)).join(" ")}`);
    assert.ok(p99 <= 5, `p99 ${p99} ms: ${errors.map((e) => e.toFixed(1)).join(" ")}`);
    assert.deepEqual(page.consoleLines.filter((l) => l.startsWith("pageerror")), []);
    await page.context().close();
    anne.close();
    server.stop();
  });

  test("a reload mid-countdown resumes the seat and counts down the same instant", async () => {
    const server = await startServer(["--sail-lead-ms", "3000"]);
    const anne = await createLobby(server);
    anne.send("set_ready", { ready: true });
    const page = await openPage(server, anne.lobby.code);
    await joinInBrowser(page, "Mary Read");
    await anne.lobbyWhere((l) => l.players.length === 2);
    const seat = anne.player("Mary Read").id;
    await readyInPage(page, anne, "Mary Read");
    anne.mark();
    anne.send("trigger_action", { action: "set_sail" });
    const at = (await anne.next("action_scheduled")).data.execute_at_ms;
    await page.locator("#count-number", { hasText: /^[1-3]$/ }).waitFor({ timeout: 1000 });
    await page.waitForTimeout(700);
    anne.mark();
    await page.reload();
    // Same seat, online again, well before the instant.
    const back = await anne.lobbyWhere((l) => l.players.find((p) => p.id === seat)?.connected === true);
    assert.ok(back.at < performance.now());
    assert.equal(anne.lobby.players.length, 2);
    await cardOf(page, "Mary Read (You)").waitFor({ timeout: 1000 });
    await page.locator("#count-number", { hasText: /^[1-3]$/ }).waitFor({ timeout: 1000 });
    const heard = await heardFor(page, at, 5000);
    assert.ok(Math.abs(heard.wall_ms - at) <= 5, `heard ${heard.wall_ms - at} ms from the instant`);
    assert.equal(await page.locator("#count-number").textContent(), "Press Set Sail now");
    await page.context().close();
    anne.close();
    server.stop();
  });
});

function rawUpgrade(port, origin) {
  return new Promise((resolve, reject) => {
    const headers = { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
      "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" };
    if (origin) headers.Origin = origin;
    const req = http.request({ host: "127.0.0.1", port, path: "/ws", headers });
    req.on("upgrade", (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on("response", (res) => { res.resume(); resolve(res.statusCode); });
    req.on("error", reject);
    req.end();
  });
}

describe("a public page", () => {
  let server, anne, page;
  before(async () => ({ server, anne, page } = await lobbyWithPage()));
  after(() => { anne?.close(); server?.stop(); });

  // The full tag is longer than a name may be: it comes as a server's city and a game status, and a
  // name of 20 carries one that runs script too.
  test("markup from other members shows as text", async () => {
    const dialogs = [];
    page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
    const tag = "<img src=x onerror=alert(1)>";
    const name = "<svg onload=alert()>";
    const bot = await joinLobby(server, anne.lobby.code, name);
    bot.send("update_game", { status: tag, server_info: { ip: "20.1.2.3", port: 1, city: tag, region: tag } });
    await bot.lobbyWhere((l) => l.players.some((p) => p.game_status === tag));
    await joinInBrowser(page, "Mary Read");
    await cardOf(page, "Mary Read (You)").waitFor({ timeout: 2000 });
    const card = page.locator("#crew li").nth(1);
    assert.equal(await card.locator(".name span").textContent(), name);
    assert.match(await card.locator(".chips").textContent(), new RegExp(`Unknown.*Region: ${tag.replace(/[()]/g, "\\$&")}`));
    assert.equal(await page.locator("img, svg").count(), 0);
    await page.waitForTimeout(200);
    assert.deepEqual(dialogs, []);
    bot.close();
  });

  test("only the page's own origin opens /ws; programs send none", async () => {
    assert.equal(await rawUpgrade(server.port, "http://evil.example"), 403);
    assert.equal(await rawUpgrade(server.port, `http://localhost:${server.port}`), 403);
    assert.equal(await rawUpgrade(server.port, server.origin), 101);
    assert.equal(await rawUpgrade(server.port, null), 101);
  });

  test("the policy blocks an injected inline script, and the page keeps to its own files and storage", async () => {
    const fresh = await browser.newContext();
    const p = await fresh.newPage();
    const console = [];
    p.on("console", (m) => console.push(m.text()));
    const sizes = new Map();
    p.on("response", async (r) => { sizes.set(r.url(), (await r.body()).length); });
    const res = await p.goto(`${server.origin}/join/${anne.lobby.code}`);
    const csp = res.headers()["content-security-policy"];
    assert.match(csp, new RegExp(`connect-src ws://127\\.0\\.0\\.1:${server.port}/ws wss://127\\.0\\.0\\.1:${server.port}/ws;`));
    await joinInBrowser(p, "Calico Jack");
    await cardOf(p, "Calico Jack (You)").waitFor({ timeout: 2000 });
    await p.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.injected = true";
      document.body.append(s);
    });
    await p.waitForTimeout(100);
    assert.equal(await p.evaluate(() => window.injected), undefined);
    assert.ok(console.some((l) => /Content Security Policy/.test(l) && /script-src/.test(l)), console.join("\n"));
    // Nothing from elsewhere; under 60 KB in all; no cookies, nothing but the name and token kept.
    for (const url of sizes.keys()) assert.ok(url.startsWith(server.origin + "/"), url);
    const total = [...sizes.values()].reduce((a, b) => a + b, 0);
    console.length = 0;
    globalThis.console.log(`page and its files: ${sizes.size} responses, ${total} bytes`);
    assert.ok(total < 60 * 1024, `${total} bytes`);
    assert.deepEqual(await fresh.cookies(), []);
    assert.deepEqual(await p.evaluate(() => [localStorage.length, Object.keys(sessionStorage).sort()]),
      [0, ["keelhaven.name", `keelhaven.resume.${anne.lobby.code}`]]);
    await fresh.close();
  });
});

// Against a server with the crew additions and one that serves none of them.
for (const flags of [[], ["--legacy-protocol"]]) describe(`a browser owner (${flags.join(" ") || "crew additions"})`, () => {
  test("sets sail, sees who holds the crew back, and has the crew controls the server serves", async () => {
    const server = await startServer(flags);
    const anne = await createLobby(server);
    const page = await openPage(server, anne.lobby.code);
    await joinInBrowser(page, "Mary Read");
    await anne.lobbyWhere((l) => l.players.length === 2);
    const bo = await joinLobby(server, anne.lobby.code, "Bo");
    const features = bo.features;
    // Bo's program: at the main menu, and it can click for Bo.
    bo.send("update_game", { status: "main_menu", server_info: null, can_click: true });
    anne.send("leave_lobby");  // the longest-standing member takes over
    await cardOf(page, "Mary Read (You)").locator(".chip", { hasText: "Owner" }).waitFor({ timeout: 2000 });
    assert.equal(await page.locator("#set-sail").isDisabled(), false);
    await readyInPage(page, bo, "Mary Read");
    await page.locator("#waiting", { hasText: "Waiting for: Bo - not ready" }).waitFor({ timeout: 1000 });
    await page.click("#set-sail");
    await page.locator("#notice", { hasText: "Cannot set sail: not everyone is ready." }).waitFor({ timeout: 1000 });
    bo.send("set_ready", { ready: true });
    if (features.includes("preflight")) {
      // Ready, but the program cannot click for Bo: a second press sails anyway.
      bo.send("update_game", { status: "main_menu", server_info: null, can_click: false });
      await page.locator("#waiting", { hasText: "Waiting for: Bo - cannot be clicked for" }).waitFor({ timeout: 1000 });
      await page.click("#set-sail");
      assert.equal(await page.locator("#set-sail").textContent(), "Set Sail anyway");
    } else {
      await page.locator("#waiting").waitFor({ state: "hidden", timeout: 1000 });
    }
    bo.mark();
    await page.click("#set-sail");
    const scheduled = await bo.next("action_scheduled");
    await page.locator("#countdown").waitFor({ timeout: 1000 });

    if (features.includes("sail_stop")) {
      bo.mark();
      await page.click("#stop");
      const cancelled = await bo.next("action_cancelled");
      assert.equal(cancelled.data.execute_at_ms, scheduled.data.execute_at_ms);
      await page.locator("#count-note", { hasText: "Set Sail stopped by Mary Read." }).waitFor({ timeout: 1000 });
    }
    if (features.includes("crew_admin")) {
      const remove = page.locator(`#crew li[data-id="${bo.player("Bo").id}"] button`);
      await remove.click();
      assert.equal(await remove.textContent(), "Remove?");
      await remove.click();
      const removed = await bo.next("removed");
      assert.equal(removed.data.message, "You were removed from the lobby.");
      await page.click("#open-lobby");
      await page.locator("#open-lobby", { hasText: "Open to new members" }).waitFor({ timeout: 1000 });
      const stranger = await Bot.open(server);
      stranger.send("join_lobby", { code: anne.lobby.code, username: "Stranger" });
      assert.equal((await stranger.next("error")).data.message, "Lobby is closed to new members.");
      stranger.close();
    } else {
      // A server without the crew controls: the page offers none of them.
      assert.deepEqual(features, []);
      assert.equal(await page.locator("#owner-controls").isHidden(), true);
      assert.equal(await page.locator("#crew li button").count(), 0);
      assert.equal(await page.locator("#stop").isHidden(), true);
    }
    await page.context().close();
    bo.close();
    anne.close();
    server.stop();
  });
});

describe("screens", () => {
  test("the invite and a crew mid-countdown at phone and desktop width", async () => {
    mkdirSync(SHOTS, { recursive: true });
    const server = await startServer(["--sail-lead-ms", "10000"]);
    const anne = await createLobby(server);
    const code = anne.lobby.code;
    const london = { ip: "20.1.2.3", port: 30001, city: "London", region: "Europe" };
    anne.send("update_game", { status: "in_game", server_info: london });
    anne.send("set_ready", { ready: true });
    const jack = await joinLobby(server, code, "Calico Jack");
    jack.send("update_game", { status: "in_game", server_info: london });
    jack.send("set_ready", { ready: true });
    const bonny = await joinLobby(server, code, "Anne Bonny");
    bonny.send("update_selected_city", { city: "Dublin" });
    bonny.send("set_ready", { ready: true });
    const gone = await joinLobby(server, code, "Ned Low");
    gone.close();
    const page = await openPage(server, code, { width: 390, height: 844 });
    await page.screenshot({ path: `${SHOTS}/invite-390x844.png` });
    await joinInBrowser(page, "Mary Read");
    await cardOf(page, "Mary Read (You)").waitFor({ timeout: 2000 });
    await readyInPage(page, anne, "Mary Read");
    anne.send("trigger_action", { action: "set_sail" });
    await page.locator("#count-number", { hasText: /^\d+$/ }).waitFor({ timeout: 2000 });
    await page.screenshot({ path: `${SHOTS}/lobby-390x844.png`, fullPage: true });
    await page.setViewportSize({ width: 1280, height: 720 });
    await page.screenshot({ path: `${SHOTS}/lobby-1280x720.png` });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth > innerWidth);
    assert.equal(overflow, false, "nothing wider than the window");
    await page.context().close();
    for (const b of [anne, jack, bonny]) b.close();
    server.stop();
  });
});
