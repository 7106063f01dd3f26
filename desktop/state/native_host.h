#pragma once
// The host's khv/native channel as the parts call it: every call ends in a HostAnswer whose
// failure text the parts put into their log lines.
#include "state/part_links.h"

#include <QObject>

namespace khv {

class MethodChannelClient;

class NativeHost : public QObject {
 public:
  explicit NativeHost(const QString& channelName, QObject* parent = nullptr);

  void call(const QString& method, const QCborValue& argument, HostAnswerDone done);
  // Another channel; answers still due on the old one are dropped with its client.
  void setChannelName(const QString& name);

 private:
  MethodChannelClient* client_ = nullptr;
};

}  // namespace khv
