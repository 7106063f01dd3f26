#pragma once
// Test support for code behind a method channel: a Qt application for the event loop, and
// calls that wait for their queued reply.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <optional>

#include "channel/method_channel.h"

namespace khv::testing {

inline void ensureCoreApplication() {
  static int argc = 1;
  static char name[] = "khv-test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs the event loop until `done` holds or two seconds have passed; returns `done()`.
template <class F>
bool pumpUntil(F done) {
  QDeadlineTimer deadline(2000);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  return done();
}

// Sends one call and waits for its reply; nullopt when none arrived.
inline std::optional<MethodResult> callAndWait(MethodChannelClient& client, const QString& method,
                                               const QCborValue& argument) {
  std::optional<MethodResult> result;
  client.invoke(method, argument, [&](const MethodResult& r) { result = r; });
  pumpUntil([&] { return result.has_value(); });
  return result;
}

}  // namespace khv::testing
