#pragma once
// The picture tools' grab of the whole X screen, as a user would see it (title bars of a
// window manager, a window at QT_SCALE_FACTOR=2).
#include <QString>

namespace khv {

// Saves the primary screen to `file` and says on standard error whether it did.
bool grabScreen(const QString& file);

}  // namespace khv
