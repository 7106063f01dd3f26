#pragma once
// What a crew member's sail outcome reads as, one wording wherever a result is shown. The
// browser page keeps the same table in server/web/crew.js; crew_test holds the two equal.
#include <QString>

namespace khv {

struct OutcomeText {
  const char* outcome;  // as the server relays it; "" when none came
  const char* text;
};

inline constexpr OutcomeText kOutcomeTexts[] = {
    {"no_window", "game window not found"},
    {"not_focused", "game not brought to the front"},
    {"stopped", "stopped"},
    {"failed", "click failed"},
    {"by_hand", "pressed by hand"},
    {"", "no result"},
};

// An outcome other than these (a newer server's) reads as a failed click.
QString outcomeText(const QString& outcome);

}  // namespace khv
