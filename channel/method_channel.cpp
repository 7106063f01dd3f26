#include "channel/method_channel.h"

#include <QCborArray>
#include <QCborStreamReader>
#include <QHash>
#include <QMetaObject>
#include <cstdio>
#include <mutex>

namespace khv {
namespace {

std::mutex g_registryLock;
QHash<QString, QPointer<MethodChannel>>& registry() {
  static QHash<QString, QPointer<MethodChannel>> channels;
  return channels;
}

void warn(const QString& channel, const char* what) {
  std::fprintf(stderr, "%s: %s\n", channel.toUtf8().constData(), what);
}

// One whole CBOR item and nothing after it.
std::optional<QCborValue> decodeItem(const QByteArray& bytes) {
  QCborStreamReader reader(bytes);
  QCborValue value = QCborValue::fromCbor(reader);
  if (reader.lastError() != QCborError::NoError || reader.currentOffset() != bytes.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace codec {

QByteArray encodeCall(const MethodCall& call) {
  return QCborValue(QCborArray{call.method, call.argument}).toCbor();
}

std::optional<MethodCall> decodeCall(const QByteArray& bytes) {
  auto item = decodeItem(bytes);
  if (!item || !item->isArray()) return std::nullopt;
  QCborArray array = item->toArray();
  if (array.size() != 2 || !array.at(0).isString()) return std::nullopt;
  return MethodCall{array.at(0).toString(), array.at(1)};
}

QByteArray encodeSuccess(const QCborValue& value) { return QCborValue(QCborArray{0, value}).toCbor(); }

QByteArray encodeError(const QString& code, const QString& message, const QCborValue& details) {
  QCborValue text = message.isNull() ? QCborValue(nullptr) : QCborValue(message);
  return QCborValue(QCborArray{1, code, text, details}).toCbor();
}

MethodResult decodeReply(const QByteArray& bytes) {
  MethodResult result;
  if (bytes.isEmpty()) return result;
  auto item = decodeItem(bytes);
  QCborArray array = item && item->isArray() ? item->toArray() : QCborArray();
  if (array.size() == 2 && array.at(0) == QCborValue(0)) {
    result.kind = MethodResult::Kind::Success;
    result.value = array.at(1);
  } else if (array.size() == 4 && array.at(0) == QCborValue(1) && array.at(1).isString()) {
    result.kind = MethodResult::Kind::Error;
    result.errorCode = array.at(1).toString();
    if (array.at(2).isString()) {
      result.errorMessage = array.at(2).toString();
      // Qt gives some empty texts as a null string, which would encode as null.
      if (result.errorMessage.isNull()) result.errorMessage = QStringLiteral("");
    }
    result.value = array.at(3);
  } else {
    result.kind = MethodResult::Kind::Error;
    result.errorCode = QStringLiteral("invalid_reply");
  }
  return result;
}

}  // namespace codec

struct PendingReplySlot {
  PendingReplySlot(QString channelName, QPointer<QObject> homeObject, std::function<void(QByteArray)> deliverTo)
      : channel(std::move(channelName)), home(std::move(homeObject)), deliver(std::move(deliverTo)) {}
  PendingReplySlot(const PendingReplySlot&) = delete;
  PendingReplySlot& operator=(const PendingReplySlot&) = delete;
  ~PendingReplySlot() {
    if (answered) return;
    warn(channel, "handler never answered; answered with the empty reply");
    post(QByteArray());
  }

  // The answer leaves from the channel's thread, whichever thread gave it.
  void post(QByteArray bytes) {
    auto send = [deliver = deliver, bytes = std::move(bytes)] {
      if (deliver) deliver(bytes);
    };
    if (home) QMetaObject::invokeMethod(home.data(), std::move(send), Qt::QueuedConnection);
    else send();
  }

  const QString channel;
  const QPointer<QObject> home;
  const std::function<void(QByteArray)> deliver;
  std::mutex lock;
  bool answered = false;  // guarded by lock
};

void PendingReply::set(QByteArray bytes) const {
  if (!slot_) return;
  {
    std::lock_guard guard(slot_->lock);
    if (slot_->answered) {
      warn(slot_->channel, "handler answered twice; the later answer is dropped");
      return;
    }
    slot_->answered = true;
  }
  slot_->post(std::move(bytes));
}

bool PendingReply::sent() const {
  if (!slot_) return false;
  std::lock_guard guard(slot_->lock);
  return slot_->answered;
}

void PendingReply::success(const QCborValue& value) const { set(codec::encodeSuccess(value)); }

void PendingReply::error(const QString& code, const QString& message, const QCborValue& details) const {
  set(codec::encodeError(code, message, details));
}

void PendingReply::notImplemented() const { set(QByteArray()); }

void MethodReply::set(QByteArray bytes) {
  if (bytes_ || deferred_) {
    warn(channel_, "handler answered twice; the later answer is dropped");
    return;
  }
  bytes_ = std::move(bytes);
}

void MethodReply::success(const QCborValue& value) { set(codec::encodeSuccess(value)); }

void MethodReply::error(const QString& code, const QString& message, const QCborValue& details) {
  set(codec::encodeError(code, message, details));
}

void MethodReply::notImplemented() { set(QByteArray()); }

PendingReply MethodReply::later() {
  if (auto slot = pending_.lock()) return PendingReply(std::move(slot));
  auto slot = std::make_shared<PendingReplySlot>(channel_, home_, deliver_);
  if (bytes_) {
    // Answered already: the handle only reports a second answer.
    slot->answered = true;
  } else {
    deferred_ = true;
  }
  pending_ = slot;
  return PendingReply(std::move(slot));
}

MethodChannel::MethodChannel(const QString& name, QObject* parent) : QObject(parent), name_(name) {
  std::lock_guard guard(g_registryLock);
  registry().insert(name_, this);
}

MethodChannel::~MethodChannel() {
  std::lock_guard guard(g_registryLock);
  auto it = registry().find(name_);
  if (it != registry().end() && (it.value().isNull() || it.value() == this)) registry().erase(it);
}

void MethodChannel::setHandler(Handler handler) { handler_ = std::move(handler); }

void MethodChannel::handleMessage(const QByteArray& message, std::function<void(QByteArray)> answer) {
  auto call = codec::decodeCall(message);
  if (!call) {
    warn(name_, "message is not a method call; answered with the empty reply");
    return answer(QByteArray());
  }
  if (!handler_) return answer(QByteArray());
  MethodReply reply;
  reply.channel_ = name_;
  reply.home_ = this;
  reply.deliver_ = answer;
  handler_(*call, reply);
  // A handed-over call is answered by its PendingReply, or reported when it never is.
  if (reply.deferred_) return;
  if (!reply.sent()) {
    // A caller must never wait forever for an answer.
    warn(name_, "handler sent no reply; answered with the empty reply");
    return answer(QByteArray());
  }
  answer(*reply.bytes_);
}

QPointer<MethodChannel> MethodChannel::find(const QString& name) {
  std::lock_guard guard(g_registryLock);
  return registry().value(name);
}

MethodChannelClient::MethodChannelClient(const QString& name, QObject* parent) : QObject(parent), name_(name) {}

void MethodChannelClient::invoke(const QString& method, const QCborValue& argument, ResultCallback onResult) {
  send(codec::encodeCall({method, argument}),
       [onResult = std::move(onResult)](const QByteArray& reply) { onResult(codec::decodeReply(reply)); });
}

void MethodChannelClient::send(const QByteArray& message, ReplyCallback onReply) {
  QPointer<MethodChannelClient> self(this);
  auto answer = [self, onReply = std::move(onReply)](QByteArray reply) {
    if (!self) return;
    QMetaObject::invokeMethod(
        self.data(), [onReply, reply] { onReply(reply); }, Qt::QueuedConnection);
  };
  QPointer<MethodChannel> channel = MethodChannel::find(name_);
  if (!channel) {
    answer(QByteArray());
    return;
  }
  // Handled on the channel's thread, one call at a time in arrival order. A channel destroyed
  // with calls still queued drops them; the host's channel lives as long as the process.
  QMetaObject::invokeMethod(
      channel.data(),
      [channel, message, answer] {
        if (channel) channel->handleMessage(message, answer);
        else answer(QByteArray());
      },
      Qt::QueuedConnection);
}

}  // namespace khv
