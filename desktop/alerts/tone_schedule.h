#pragma once
// When the countdown's tones sound and what they sound like: one at 3, 2 and 1 s before the
// instant and a higher, longer one at the instant, placed on the steady clock from the
// countdown's own instant, so a sound service can put each one on its exact sample.
#include <QByteArray>
#include <QtGlobal>

#include <vector>

namespace khv {

enum class ToneKind { Count, Instant };

struct Tone {
  qint64 atUs = 0;      // steady clock, microseconds
  int secondsLeft = 0;  // 3, 2, 1, or 0 for the instant
  ToneKind kind = ToneKind::Count;
  bool operator==(const Tone&) const = default;
};

// A tone this late is left out: a beat at the wrong moment misleads more than none.
inline constexpr qint64 kToneLateUs = 80'000;

// The tones still to come of a countdown to `deadlineUs`, seen at `nowUs`, in time order.
std::vector<Tone> countdownTones(qint64 deadlineUs, qint64 nowUs);

// How long each tone lasts.
qint64 toneLengthUs(ToneKind kind);

// 16-bit mono PCM of one tone at `sampleRate`.
QByteArray tonePcm(ToneKind kind, int sampleRate);

// Writes `count` mono samples starting at sample `first` of a track whose sample 0 plays at
// `startUs`: silence, and each tone from the sample that plays at its instant.
void renderTones(qint16* out, qint64 first, qint64 count, qint64 startUs, int sampleRate, const std::vector<Tone>& tones);

}  // namespace khv
