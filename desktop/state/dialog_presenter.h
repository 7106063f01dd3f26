#pragma once

#include <QString>

#include <functional>
#include <optional>

namespace khv {

// Shows the home state's modal questions. The screen implements it with its QML dialog;
// tests answer from a script. Two buttons: reject gives false, accept gives true; a dialog
// closed any other way gives none.
class DialogPresenter {
 public:
  using Answer = std::function<void(std::optional<bool>)>;
  virtual ~DialogPresenter() = default;
  virtual void ask(const QString& title, const QString& text, const QString& rejectLabel, const QString& acceptLabel,
                   Answer answer) = 0;
  // The question with a check box under the text; a presenter without one never ticks it.
  using OptionAnswer = std::function<void(std::optional<bool>, bool optionTicked)>;
  virtual void askWithOption(const QString& title, const QString& text, const QString& rejectLabel,
                             const QString& acceptLabel, const QString& optionLabel, OptionAnswer answer) {
    (void)optionLabel;
    ask(title, text, rejectLabel, acceptLabel, [answer = std::move(answer)](std::optional<bool> a) { answer(a, false); });
  }
};

}  // namespace khv
