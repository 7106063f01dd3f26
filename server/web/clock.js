// Clock sync with the lobby server, as the desktop program does it: a quick round of
// "time_sync" requests after each connect, then one every few seconds. The last 32 samples
// (none older than two minutes) form a sliding window; the offset comes from separate minima,
// the smallest (server - send) and the smallest (receive - server), halved in difference: the
// centre of the interval every sample allows. The page's clock runs on performance.now(), so a
// step of the system clock does not move it. Times are microseconds.

let skewUs = 0;

// The page's clock: wall time as the browser knows it, advancing monotonically.
export function localUs() {
  return Math.round((performance.timeOrigin + performance.now()) * 1000) + skewUs;
}

// performance.now() milliseconds at a time of the page's clock, and back.
export function perfMsAt(local) { return (local - skewUs) / 1000 - performance.timeOrigin; }
export function localUsAtPerf(perfMs) { return Math.round((performance.timeOrigin + perfMs) * 1000) + skewUs; }

// Lets a test run the page as on a machine whose clock is off by this much.
export function setSkewMs(ms) { skewUs = Math.round(ms * 1000); }

const timing = { samples: 8, gapMs: 50, answerTimeoutMs: 2000, resyncEveryMs: 3000, window: 32, maxAgeUs: 120e6 };

export class ClockSync {
  // send(stamp) sends "time_sync" with client_time_ms = stamp; false when it cannot.
  constructor(send) {
    this.send = send;
    this.window = [];
    this.offsetUs = null;      // from the samples
    this.connectedUs = 0;      // from "connected", until a sample comes
    this.unsupported = false;
    this.pending = null;
    this.lastStamp = 0;
    this.timer = 0;
    this.resync = 0;
    this.left = 0;           // requests still to send in this round
  }

  // A new connection: "connected" carried server_time_ms; another server may keep another clock.
  started(serverTimeMs) {
    this.stop();
    this.window = [];
    this.offsetUs = null;
    this.unsupported = false;
    if (Number.isInteger(serverTimeMs)) this.connectedUs = serverTimeMs * 1000 - localUs();
    this.round(timing.samples);
    this.resync = setInterval(() => this.round(1), timing.resyncEveryMs);
  }

  // The connection is gone: the offset stays in force for a countdown that runs on.
  stop() {
    clearTimeout(this.timer);
    clearInterval(this.resync);
    this.pending = null;
    this.left = 0;
  }

  round(samples) {
    if (this.unsupported || this.left > 0) return;
    this.left = samples;
    this.next();
  }

  next() {
    if (this.left <= 0) return;
    this.left -= 1;
    const sent = localUs();
    // Stamps only tell our requests apart; they count up even within one millisecond.
    const stamp = Math.max(Math.floor(sent / 1000), this.lastStamp + 1);
    if (!this.send(stamp)) { this.left = 0; return; }
    this.lastStamp = stamp;
    this.pending = { stamp, sent };
    this.timer = setTimeout(() => { this.pending = null; this.next(); }, timing.answerTimeoutMs);
  }

  // A "time_sync" answer; one that answers no request of ours is ignored.
  answer(data) {
    const p = this.pending;
    if (!p || data.client_time_ms !== p.stamp) return;
    const received = localUs();
    this.pending = null;
    clearTimeout(this.timer);
    const server = Number.isInteger(data.server_time_us) ? data.server_time_us
      : Number.isInteger(data.server_time_ms) ? data.server_time_ms * 1000 + 500 : null;
    if (server !== null && received >= p.sent) {
      this.window.push({ sent: p.sent, server, received });
      if (this.window.length > timing.window) this.window.shift();
      while (this.window.length > 1 && received - this.window[0].received > timing.maxAgeUs) this.window.shift();
      let out = Infinity, back = Infinity;
      for (const s of this.window) {
        out = Math.min(out, s.server - s.sent);
        back = Math.min(back, s.received - s.server);
      }
      this.offsetUs = out / 2 - back / 2;
      this.spreadUs = Math.max(0, out / 2 + back / 2);
    }
    this.timer = setTimeout(() => this.next(), timing.gapMs);
  }

  // The server refused a message as unknown: ours, when a request was waiting.
  refused() {
    if (!this.pending) return false;
    this.stop();
    this.unsupported = true;
    return true;
  }

  // The server's clock minus the page's, in microseconds.
  offset() { return this.offsetUs ?? this.connectedUs; }
  serverNowMs() { return (localUs() + this.offset()) / 1000; }
  // The page's clock at a time of the server's (milliseconds).
  localUsAtServerMs(ms) { return ms * 1000 - this.offset(); }
}
