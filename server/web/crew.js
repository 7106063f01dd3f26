// What the lobby shows about its crew, from the server's lobby object: the same texts the
// desktop program shows.

const STATUS = { closed: "Closed", started: "Started", main_menu: "Main Menu", in_game: "In Game" };

export const statusLabel = (s) => STATUS[s] ?? "Unknown";
export const online = (p) => p.connected !== false;
export const nameOf = (p) => (typeof p.username === "string" ? p.username : "?");

export function roleOf(p) {
  if (p.is_owner === true) return "Owner";
  return p.is_moderator === true ? "Mod" : "Crew";
}

// "Region: " and the city, and whether it only is the member's wish (no server yet).
export function regionOf(p) {
  const city = p.server_info && typeof p.server_info.city === "string" ? p.server_info.city : null;
  if (city) return { text: "Region: " + city, wish: false };
  if (typeof p.selected_city === "string") return { text: "Region: " + p.selected_city, wish: true };
  return { text: "Region: -", wish: false };
}

function serverKey(p) {
  if (!online(p) || p.game_status !== "in_game") return null;
  const info = p.server_info;
  if (!info || typeof info.ip !== "string" || !info.ip || !Number.isInteger(info.port)) return null;
  return info.ip + "|" + info.port;
}

// Whether the crew landed on one game server (members in game grouped by address and port):
// the line, and which players are in the largest group. Ties go to the own member's group,
// then to the group whose first member comes first.
export function sameServer(players, me) {
  const keys = players.map(serverKey);
  const groups = new Map();
  keys.forEach((k, i) => {
    if (!k) return;
    const g = groups.get(k) ?? { size: 0, first: i, withMe: false };
    g.size += 1;
    g.withMe ||= players[i].id === me;
    groups.set(k, g);
  });
  let best = null, bestKey = null;
  for (const [k, g] of groups) {
    if (!best || g.size > best.size || (g.size === best.size && (g.withMe > best.withMe ||
        (g.withMe === best.withMe && g.first < best.first)))) { best = g; bestKey = k; }
  }
  const together = best ? best.size : 0;
  const marked = keys.map((k) => together >= 2 && k === bestKey);
  const inGame = keys.filter(Boolean).length;
  if (inGame < 2) return { line: "", marked };
  if (together < 2) return { line: "No two on one server", marked };
  const city = players[best.first].server_info.city;
  const crew = players.length;
  return {
    line: (together === crew ? `All ${crew}` : `${together} of ${crew}`) + " on one server" +
      (typeof city === "string" && city ? ` (${city})` : ""),
    marked,
  };
}

// The program's wording of each outcome (desktop/crew/sail_outcomes.h); a test holds them equal.
// "" is a member whose result never came; an outcome not here reads as a failed click.
const OUTCOME = {
  no_window: "game window not found",
  not_focused: "game not brought to the front",
  stopped: "stopped",
  failed: "click failed",
  by_hand: "pressed by hand",
  "": "no result",
};
const outcomeText = (outcome) => OUTCOME[Object.hasOwn(OUTCOME, outcome) ? outcome : "failed"];

function lateText(ms) {
  if (ms === 0) return "on the instant";
  return ms > 0 ? `${ms} ms late` : `${-ms} ms early`;
}

// The last sail's row: "4 of 4 clicked within 2 ms", or "3 of 4 clicked - Mary Read: game
// window not found"; a member who pressed by hand is named with their lateness.
export function resultsLine(lastSail, players) {
  if (!lastSail || !Array.isArray(lastSail.crew) || !lastSail.crew.length) return "";
  const results = Array.isArray(lastSail.results) ? lastSail.results : [];
  const byId = new Map(results.map((r) => [r.player_id, r]));
  const names = new Map(players.map((p) => [p.id, nameOf(p)]));
  let clicked = 0, worst = 0;
  const notes = [];
  for (const id of lastSail.crew) {
    const r = byId.get(id);
    const name = (r && typeof r.username === "string" ? r.username : names.get(id)) ?? "?";
    if (!r) { notes.push(`${name}: ${outcomeText("")}`); continue; }
    const late = Number.isInteger(r.late_ms) ? r.late_ms : null;
    if (r.outcome === "clicked" || r.outcome === "by_hand") {
      clicked += 1;
      if (late !== null) worst = Math.max(worst, Math.abs(late));
      if (r.outcome === "by_hand") {
        notes.push(`${name}: ${outcomeText("by_hand")}, ${late === null ? "time unknown" : lateText(late)}`);
      }
    } else {
      notes.push(`${name}: ${outcomeText(r.outcome)}`);
    }
  }
  let line = `${clicked} of ${lastSail.crew.length} clicked`;
  if (clicked === lastSail.crew.length) line += ` within ${worst} ms`;
  return notes.length ? line + " - " + notes.join(", ") : line;
}

// Why the owner's Set Sail would leave someone behind: "Mary Read - not ready", and with the
// pre-flight check "Calico Jack - game not at the main menu"; empty when nobody.
export function waitingFor(players, me, preflight) {
  const parts = [];
  for (const p of players) {
    if (!online(p)) continue;
    const who = p.id === me ? "you" : nameOf(p);
    let why = null;
    if (p.is_ready !== true) why = "not ready";
    else if (preflight && p.game_status !== "main_menu") why = "game not at the main menu";
    else if (preflight && p.can_click !== true && p.press_by_hand !== true) why = "cannot be clicked for";
    if (why) parts.push(`${who} - ${why}`);
  }
  return parts.length ? "Waiting for: " + parts.join(", ") : "";
}
