#include "alerts/tone_schedule.h"

#include <QtMath>

#include <algorithm>

namespace khv {
namespace {

// Count: 120 ms at 880 Hz. Instant: 350 ms at 1320 Hz, a fifth up, so nobody mistakes it
// for a fourth count.
int toneHz(ToneKind kind) { return kind == ToneKind::Count ? 880 : 1320; }

qint16 toneSample(ToneKind kind, qint64 i, qint64 samples, int sampleRate) {
  // A short fade at both ends, so it clicks in no speaker.
  const qint64 fade = sampleRate * 10 / 1000;
  double gain = 0.4;
  if (i < fade) gain *= double(i) / double(fade);
  if (samples - i < fade) gain *= double(samples - i) / double(fade);
  return static_cast<qint16>(gain * 32767 * qSin(2 * M_PI * toneHz(kind) * double(i) / sampleRate));
}

qint64 toneSamples(ToneKind kind, int sampleRate) { return toneLengthUs(kind) * sampleRate / 1'000'000; }

}  // namespace

qint64 toneLengthUs(ToneKind kind) { return kind == ToneKind::Count ? 120'000 : 350'000; }

std::vector<Tone> countdownTones(qint64 deadlineUs, qint64 nowUs) {
  std::vector<Tone> tones;
  for (int s = 3; s >= 0; --s) {
    const Tone tone{deadlineUs - qint64(s) * 1'000'000, s, s == 0 ? ToneKind::Instant : ToneKind::Count};
    if (tone.atUs >= nowUs - kToneLateUs) tones.push_back(tone);
  }
  return tones;
}

QByteArray tonePcm(ToneKind kind, int sampleRate) {
  const qint64 samples = toneSamples(kind, sampleRate);
  QByteArray pcm(samples * 2, '\0');
  auto* out = reinterpret_cast<qint16*>(pcm.data());
  for (qint64 i = 0; i < samples; ++i) out[i] = toneSample(kind, i, samples, sampleRate);
  return pcm;
}

void renderTones(qint16* out, qint64 first, qint64 count, qint64 startUs, int sampleRate, const std::vector<Tone>& tones) {
  std::fill(out, out + count, qint16(0));
  for (const Tone& tone : tones) {
    // The sample that plays at the tone's instant, rounded to the nearest.
    const qint64 onset = qint64(std::llround(double(tone.atUs - startUs) * sampleRate / 1e6));
    const qint64 samples = toneSamples(tone.kind, sampleRate);
    const qint64 from = std::max(first, onset);
    const qint64 to = std::min(first + count, onset + samples);
    for (qint64 s = from; s < to; ++s) out[s - first] = toneSample(tone.kind, s - onset, samples, sampleRate);
  }
}

}  // namespace khv
