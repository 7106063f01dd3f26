/*
 * Wraps a method-channel client so that each host call ends in a HostAnswer: success carries the
 * value, while an error or a method the host lacks becomes the failure text.
 */
#include "state/native_host.h"

#include "channel/method_channel.h"

namespace khv {

NativeHost::NativeHost(const QString& channelName, QObject* parent)
    : QObject(parent), client_(new MethodChannelClient(channelName, this)) {}

// Deleting the old client first drops its pending answers; the new client is again parented to
// this object.
void NativeHost::setChannelName(const QString& name) {
  delete client_;
  client_ = new MethodChannelClient(name, this);
}

void NativeHost::call(const QString& method, const QCborValue& argument, HostAnswerDone done) {
  client_->invoke(method, argument, [method, done = std::move(done)](const MethodResult& result) {
    HostAnswer answer;
    switch (result.kind) {
      case MethodResult::Kind::Success:
        answer.ok = true;
        answer.value = result.value;
        break;
      case MethodResult::Kind::Error:
        answer.error = QStringLiteral("Host error %1").arg(result.errorCode);
        if (!result.errorMessage.isEmpty()) answer.error += QStringLiteral(": ") + result.errorMessage;
        break;
      case MethodResult::Kind::NotImplemented:
        // The method name is captured by value, so this text can still name it after call has
        // returned.
        answer.error = QStringLiteral("Host method %1 is not available.").arg(method);
        break;
    }
    done(answer);
  });
}

}  // namespace khv
