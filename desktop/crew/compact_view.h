#pragma once
// The compact crew view's saved choices: whether the small always-on-top window shows, and
// where the user last put it. Every change is saved with the settings.
#include "state/part_links.h"

#include <QPoint>
#include <QString>

#include <functional>
#include <optional>

namespace khv {

// "x,y" in the settings file; none for anything else.
std::optional<QPoint> parsePlace(const QString& text);
QString placeText(const std::optional<QPoint>& place);

class CompactView {
 public:
  struct Links {
    SetState setState;
    std::function<void()> saveSettings;
  };
  explicit CompactView(Links links) : links_(std::move(links)) {}

  bool shown() const { return shown_; }
  void setShown(bool on);
  const std::optional<QPoint>& place() const { return place_; }
  void setPlace(QPoint place);
  // From the settings file: no save.
  void restore(bool shown, const std::optional<QPoint>& place) {
    shown_ = shown;
    place_ = place;
  }

 private:
  Links links_;
  bool shown_ = false;
  std::optional<QPoint> place_;
};

}  // namespace khv
