#pragma once
// What the home state hands its parts: how a part makes a visible change, writes a log line,
// asks the user, or calls the host. A part gets only the few of these it needs.
#include "state/dialog_presenter.h"

#include <QCborValue>
#include <QString>

#include <functional>

namespace khv {

// Runs `change`, then the screen rebuilds once; a change made inside another is part of it.
using SetState = std::function<void(const std::function<void()>& change)>;

// Appends a line to the activity log.
using LogLine = std::function<void(const QString& text)>;

// Shows a modal question with two buttons (reject gives false, accept true; none when the
// dialog is closed any other way). The answer comes later, from the event loop.
using AskUser = std::function<void(const QString& title, const QString& text, const QString& rejectLabel,
                                   const QString& acceptLabel, DialogPresenter::Answer answer)>;

// The same question with a check box under the text ("Don't ask again"); the answer also
// says whether it was ticked.
using AskUserWithOption = std::function<void(const QString& title, const QString& text, const QString& rejectLabel,
                                             const QString& acceptLabel, const QString& optionLabel,
                                             DialogPresenter::OptionAnswer answer)>;

// One host call's outcome: the value, or the failure's text.
struct HostAnswer {
  bool ok = false;
  QCborValue value;
  QString error;
};
using HostAnswerDone = std::function<void(const HostAnswer&)>;

// Calls one method of the host; `done` gets the answer on the event loop.
using HostCall = std::function<void(const QString& method, const QCborValue& argument, HostAnswerDone done)>;

}  // namespace khv
