#pragma once
// The countdown's real tones and notification. Linux: one QAudioSink stream on the default
// output device (the sound service's), each tone on the sample of its instant; and org.freedesktop.Notifications on the session bus (or the bus at
// `busAddress`, for tests with one of their own). Windows: the tone through the default
// device (PlaySound from memory), and a notification from the window's notification-area
// icon, with the taskbar button flashed.
#include "alerts/countdown_alerts.h"

namespace khv {

// Linux: why a notification cannot show.
QString noNotificationOnBusLine();

CountdownAlerts::Outputs systemAlertOutputs(QObject* owner, const QString& busAddress = {});

}  // namespace khv
