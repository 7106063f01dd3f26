// The countdown's tones through Web Audio, each started on the audio clock at its instant, so
// a busy page or a late timer cannot move it.
import { localUsAtPerf, perfMsAt } from "./clock.js";

let ctx = null;

// Creates or wakes the audio context; browsers allow that only after a press on the page.
export function wake() {
  try {
    if (!ctx) ctx = new AudioContext({ latencyHint: "interactive" });
    if (ctx.state === "suspended") ctx.resume();
  } catch { ctx = null; }
  return playing();
}

export function playing() { return !!ctx && ctx.state === "running"; }

export function onStateChange(fn) { if (ctx) ctx.onstatechange = fn; }

// Audio clock seconds and performance.now() milliseconds of the sound leaving the speakers.
function stamp() {
  const ts = ctx.getOutputTimestamp ? ctx.getOutputTimestamp() : {};
  if (ts.performanceTime > 0) return ts;
  const latency = (ctx.outputLatency || ctx.baseLatency || 0);
  return { contextTime: ctx.currentTime - latency, performanceTime: performance.now() };
}

// The audio clock time heard at a time of the page's clock (microseconds), and back.
export function audioTimeAt(local) {
  const ts = stamp();
  return ts.contextTime + (perfMsAt(local) - ts.performanceTime) / 1000;
}
export function perfMsAtAudio(t) {
  const ts = stamp();
  return ts.performanceTime + (t - ts.contextTime) * 1000;
}
export function localUsAtAudio(t) { return localUsAtPerf(perfMsAtAudio(t)); }

// One tone heard at `local`: a short beep, or the longer, higher one of the instant.
// Returns its audio clock time and a stop function; none without sound.
export function toneAt(local, final) {
  if (!playing()) return null;
  const t = Math.max(audioTimeAt(local), ctx.currentTime);
  const osc = ctx.createOscillator();
  const gain = ctx.createGain();
  const length = final ? 0.45 : 0.12;
  osc.type = final ? "square" : "sine";
  osc.frequency.value = final ? 1046.5 : 659.3;
  gain.gain.setValueAtTime(0, 0);
  gain.gain.setValueAtTime(final ? 0.25 : 0.4, t);
  gain.gain.exponentialRampToValueAtTime(0.001, t + length);
  osc.connect(gain).connect(ctx.destination);
  osc.start(t);
  osc.stop(t + length);
  return { t, stop: () => { try { osc.stop(); } catch { /* not started */ } } };
}
