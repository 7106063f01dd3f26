/*
 * Reads and writes the compact view's saved place as "x,y", and changes its shown flag and place
 * through the setState link, saving the settings after each real change.
 */
#include "crew/compact_view.h"

#include <QStringList>

namespace khv {

std::optional<QPoint> parsePlace(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(','));
  // "1,2,3" or "5" gives none; each part is trimmed, so " 10 , -20" parses to (10, -20).
  if (parts.size() != 2) return std::nullopt;
  bool okX = false, okY = false;
  const int x = parts[0].trimmed().toInt(&okX);
  const int y = parts[1].trimmed().toInt(&okY);
  // A place far off every screen is a damaged file, not a choice.
  if (!okX || !okY || std::abs(x) > 100000 || std::abs(y) > 100000) return std::nullopt;
  return QPoint(x, y);
}

QString placeText(const std::optional<QPoint>& place) {
  return place ? QStringLiteral("%1,%2").arg(place->x()).arg(place->y()) : QString();
}

void CompactView::setShown(bool on) {
  // An unchanged value returns early, so neither setState nor saveSettings runs.
  if (on == shown_) return;
  links_.setState([&] { shown_ = on; });
  links_.saveSettings();
}

void CompactView::setPlace(QPoint place) {
  if (place_ == place) return;
  links_.setState([&] { place_ = place; });
  links_.saveSettings();
}

}  // namespace khv
