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
// One render that ran late reads later than the sound it carries: the median of the last
// readings holds; a stall of the audio clock moves them all, and so the mapping.
const readings = [];
function stamp() {
  const ts = ctx.getOutputTimestamp ? ctx.getOutputTimestamp() : {};
  const now = performance.now();
  if (!(ts.performanceTime > 0)) {
    const latency = ctx.outputLatency || ctx.baseLatency || 0;
    return { contextTime: ctx.currentTime - latency, performanceTime: now };
  }
  readings.push({ at: now, lead: ts.performanceTime - ts.contextTime * 1000 });
  while (readings.length > 1 && (now - readings[0].at > 300 || readings.length > 15)) readings.shift();
  const leads = readings.map((r) => r.lead).sort((a, b) => a - b);
  const lead = leads[leads.length >> 1];
  return { contextTime: ts.contextTime, performanceTime: ts.contextTime * 1000 + lead };
}

// Keeps the mapping fresh while a countdown runs.
export function sample() { if (playing()) stamp(); }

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
  const t = audioTimeAt(local);
  if (t < ctx.currentTime) return null;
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
  return { t, local, final, stop: () => { try { osc.stop(); } catch { /* not started */ } } };
}

// A tone not yet due, scheduled again when the audio clock has moved against the page's since
// (a stall of the audio output); too close to its time, it is left as it is.
export function retune(tone) {
  if (!playing() || tone.t - ctx.currentTime < 0.003) return tone;
  const t = audioTimeAt(tone.local);
  if (Math.abs(t - tone.t) < 0.001) return tone;
  tone.stop();
  return toneAt(tone.local, tone.final) ?? tone;
}
