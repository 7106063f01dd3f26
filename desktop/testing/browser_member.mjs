// One crew member in the lobby page, for tests across processes beside khv_crew_member: Debian's
// Chromium (driven by playwright-core) joins the lobby at ORIGIN/join/CODE under NAME, takes
// commands from the lines appended to COMMANDS and prints one line per event, each stamped with
// the wall clock in milliseconds.
//   node browser_member.mjs ORIGIN CODE NAME COMMANDS     (exits 77 without a chromium)
// Commands: "click SELECTOR" | "quit".
// Events: "clicked SELECTOR" (just before the press), "crew JSON" (each card's name and chips,
// on every change), "heard JSON" (the page's instant tone of a sail), "error TEXT".
import { execFileSync } from "node:child_process";
import { openSync, readSync } from "node:fs";
import { createRequire } from "node:module";

const [origin, code, name, commands] = process.argv.slice(2);
const say = (line) => process.stdout.write(`${Date.now()} ${line}\n`);

let chromium = "";
try { chromium = execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim(); } catch { /* none */ }
if (!chromium) process.exit(77);
const { chromium: launcher } = createRequire(process.env.KHV_WEB_TEST_MODULES + "/")("playwright-core");

const browser = await launcher.launch({
  executablePath: chromium,
  args: ["--no-sandbox", "--autoplay-policy=no-user-gesture-required", "--disable-background-networking",
    "--disable-component-update", "--disable-quic"],
});
const quit = async (code = 0) => { await browser.close().catch(() => {}); process.exit(code); };
process.on("SIGTERM", () => quit());

const page = await (await browser.newContext({ viewport: { width: 1280, height: 720 } })).newPage();
page.on("pageerror", (e) => say("error " + e.message));
let lastCrew = "";
await page.exposeBinding("khvCrew", (_, crew) => { if (crew !== lastCrew) say("crew " + (lastCrew = crew)); });
await page.addInitScript(() => {
  const report = () => window.khvCrew(JSON.stringify([...document.querySelectorAll("#crew li")].map((li) => ({
    name: li.querySelector(".name span")?.textContent ?? "",
    chips: [...li.querySelectorAll(".chips .chip")].map((c) => c.textContent),
  }))));
  new MutationObserver(report).observe(document, { subtree: true, childList: true, characterData: true });
});
await page.goto(`${origin}/join/${code}`);
await page.click("#browser-join");
await page.fill("#name", name);
say("clicked #name-join");
await page.click("#name-join");

const fd = openSync(commands, "r");
let pending = "";
const told = new Set();
for (;;) {
  const buf = Buffer.alloc(4096);
  for (let n; (n = readSync(fd, buf, 0, buf.length, null)) > 0;) pending += buf.toString("utf8", 0, n);
  for (let end; (end = pending.indexOf("\n")) >= 0; pending = pending.slice(end + 1)) {
    const line = pending.slice(0, end).trim();
    if (line === "quit") await quit();
    if (line.startsWith("click ")) {
      say(line.replace("click", "clicked"));
      await page.click(line.slice(6), { timeout: 2000 }).catch((e) => say("error " + e.message.split("\n")[0]));
    }
  }
  for (const h of await page.evaluate(async () => (await import("/web/lobby.js")).heard)) {
    if (told.has(h.execute_at_ms)) continue;
    told.add(h.execute_at_ms);
    say("heard " + JSON.stringify(h));
  }
  await new Promise((r) => setTimeout(r, 10));
}
