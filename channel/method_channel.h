#pragma once
// A named method channel between the UI module and the host, carrying only encoded bytes.
//
// Wire layout (Qt CBOR):
//   call             array [method: text, argument: any value, null when none]
//   success reply    array [0, value]
//   error reply      array [1, code: text, message: text or null, details: any]
//   not implemented  zero bytes (also the answer to a message that is not a call)
//
// The host side is a MethodChannel registered under its name; the UI side is a
// MethodChannelClient for the same name. A call is queued to the channel's thread, handled
// there, and its reply is queued back: a callback never runs inside invoke(). A handler with
// slow work takes a PendingReply and answers later; the answer still leaves from the
// channel's thread, so the window's thread never waits for the work.
#include <QByteArray>
#include <QCborValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace khv {

struct MethodCall {
  QString method;
  QCborValue argument;
};

struct MethodResult {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::NotImplemented;
  QCborValue value;  // Success: the value; Error: the details
  QString errorCode;
  QString errorMessage;
};

namespace codec {
QByteArray encodeCall(const MethodCall& call);
std::optional<MethodCall> decodeCall(const QByteArray& bytes);
QByteArray encodeSuccess(const QCborValue& value);
QByteArray encodeError(const QString& code, const QString& message, const QCborValue& details);
// An undecodable reply comes back as an Error with the code "invalid_reply".
MethodResult decodeReply(const QByteArray& bytes);
}  // namespace codec

struct PendingReplySlot;

// An answer that comes after the handler has returned. Copies share one answer; it may be
// given from any thread and is sent from the channel's thread. Answering twice, or dropping
// every copy without an answer, is a fault: the channel reports it on standard error (the
// caller then gets the empty reply, so it never waits forever).
class PendingReply {
 public:
  PendingReply() = default;
  void success(const QCborValue& value = QCborValue()) const;
  void error(const QString& code, const QString& message = QString(), const QCborValue& details = QCborValue()) const;
  void notImplemented() const;
  bool sent() const;
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  friend class MethodReply;
  explicit PendingReply(std::shared_ptr<PendingReplySlot> slot) : slot_(std::move(slot)) {}
  void set(QByteArray bytes) const;
  std::shared_ptr<PendingReplySlot> slot_;
};

// The handler's answer to one call: given before the handler returns, or handed over to a
// PendingReply by later(). Only the first answer counts; a second one is reported.
class MethodReply {
 public:
  void success(const QCborValue& value = QCborValue());
  void error(const QString& code, const QString& message = QString(), const QCborValue& details = QCborValue());
  void notImplemented();
  bool sent() const { return bytes_.has_value(); }
  // The call stays open past the handler's return; answer it through the result.
  PendingReply later();

 private:
  friend class MethodChannel;
  void set(QByteArray bytes);
  QString channel_;
  QPointer<QObject> home_;
  std::optional<QByteArray> bytes_;
  std::function<void(QByteArray)> deliver_;
  std::weak_ptr<PendingReplySlot> pending_;
  bool deferred_ = false;
};

class MethodChannel : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<void(const MethodCall&, MethodReply&)>;

  // Registers under `name`; a later channel of the same name takes over the name.
  explicit MethodChannel(const QString& name, QObject* parent = nullptr);
  ~MethodChannel() override;

  QString name() const { return name_; }
  void setHandler(Handler handler);

  // Decodes one message and runs the handler; `answer` gets the encoded reply exactly once,
  // on this channel's thread, during the call or later. A message that is not a call gets
  // the empty reply and a line on standard error; the handler never sees it.
  void handleMessage(const QByteArray& message, std::function<void(QByteArray)> answer);

  static QPointer<MethodChannel> find(const QString& name);

 private:
  QString name_;
  Handler handler_;
};

class MethodChannelClient : public QObject {
  Q_OBJECT
 public:
  using ResultCallback = std::function<void(const MethodResult&)>;
  using ReplyCallback = std::function<void(const QByteArray&)>;

  explicit MethodChannelClient(const QString& name, QObject* parent = nullptr);

  void invoke(const QString& method, const QCborValue& argument, ResultCallback onResult);
  // Sends already encoded bytes; the raw reply arrives through the event loop. A channel
  // that is not registered answers with the empty reply.
  void send(const QByteArray& message, ReplyCallback onReply);

 private:
  QString name_;
};

}  // namespace khv
