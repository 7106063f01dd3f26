// The method channel: codec layout, queued delivery, and what the channel answers by itself.
#include "channel/method_channel.h"

#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QThread>
#include <thread>

#include "channel/channel_testing.h"

namespace khv {
namespace {

class Channel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::ensureCoreApplication(); }

  MethodResult call(const QString& method, const QCborValue& argument) {
    auto result = testing::callAndWait(client, method, argument);
    EXPECT_TRUE(result.has_value()) << method.toStdString();
    return result.value_or(MethodResult{});
  }

  QByteArray sendRaw(const QByteArray& bytes) {
    std::optional<QByteArray> reply;
    client.send(bytes, [&](const QByteArray& r) { reply = r; });
    EXPECT_TRUE(testing::pumpUntil([&] { return reply.has_value(); }));
    return reply.value_or(QByteArray("none"));
  }

  MethodChannel host{QStringLiteral("test/channel")};
  MethodChannelClient client{QStringLiteral("test/channel")};
};

TEST_F(Channel, EchoesEveryValueTypeThroughTheBytes) {
  host.setHandler([](const MethodCall& call, MethodReply& reply) {
    reply.success(QCborArray{call.method, call.argument});
  });
  QCborMap map{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QCborArray{true, nullptr, 2.5}}};
  for (const QCborValue& argument : {QCborValue(), QCborValue(false), QCborValue(-7), QCborValue(QStringLiteral("Düsseldorf")),
                                     QCborValue(QCborArray{1, QStringLiteral("x")}), QCborValue(map)}) {
    MethodResult result = call(QStringLiteral("echo"), argument);
    ASSERT_EQ(result.kind, MethodResult::Kind::Success);
    EXPECT_EQ(result.value, QCborValue(QCborArray{QStringLiteral("echo"), argument})) << argument.toDiagnosticNotation().toStdString();
  }
}

TEST_F(Channel, TheReplyComesThroughTheEventLoopInCallOrder) {
  QStringList handled;
  host.setHandler([&](const MethodCall& call, MethodReply& reply) {
    handled << call.method;
    reply.success(call.method);
  });
  QStringList answered;
  for (const char* method : {"one", "two", "three"})
    client.invoke(QString::fromLatin1(method), {}, [&](const MethodResult& r) { answered << r.value.toString(); });
  EXPECT_TRUE(handled.isEmpty());
  EXPECT_TRUE(answered.isEmpty());
  ASSERT_TRUE(testing::pumpUntil([&] { return answered.size() == 3; }));
  EXPECT_EQ(handled, (QStringList{"one", "two", "three"}));
  EXPECT_EQ(answered, (QStringList{"one", "two", "three"}));
}

TEST_F(Channel, ErrorAndNotImplementedReplies) {
  host.setHandler([](const MethodCall& call, MethodReply& reply) {
    if (call.method == QLatin1String("fail")) reply.error(QStringLiteral("E1"), QStringLiteral("broken"), 42);
    else reply.notImplemented();
  });
  MethodResult failed = call(QStringLiteral("fail"), {});
  EXPECT_EQ(failed.kind, MethodResult::Kind::Error);
  EXPECT_EQ(failed.errorCode, QStringLiteral("E1"));
  EXPECT_EQ(failed.errorMessage, QStringLiteral("broken"));
  EXPECT_EQ(failed.value, QCborValue(42));
  EXPECT_EQ(call(QStringLiteral("other"), {}).kind, MethodResult::Kind::NotImplemented);
  EXPECT_TRUE(sendRaw(codec::encodeCall({QStringLiteral("other"), {}})).isEmpty());
}

TEST_F(Channel, OnlyTheFirstReplyCountsAndAMissingOneIsEmpty) {
  host.setHandler([](const MethodCall& call, MethodReply& reply) {
    if (call.method == QLatin1String("twice")) {
      reply.success(1);
      reply.success(2);
    }
  });
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(QStringLiteral("twice"), {}).value, QCborValue(1));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("test/channel: handler answered twice"), std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call(QStringLiteral("silent"), {}).kind, MethodResult::Kind::NotImplemented);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("no reply"), std::string::npos);
}

// A slow handler answers after it returned; other calls go on meanwhile, and the answer,
// given on a worker thread, leaves from the channel's thread.
TEST_F(Channel, ALaterAnswerLetsOtherCallsPassAndLeavesFromTheChannelsThread) {
  PendingReply held;
  std::thread worker;
  QThread* answeredOn = nullptr;
  host.setHandler([&](const MethodCall& call, MethodReply& reply) {
    if (call.method == QLatin1String("slow")) held = reply.later();
    else reply.success(call.method);
  });
  QStringList answered;
  client.invoke(QStringLiteral("slow"), {}, [&](const MethodResult& r) {
    answeredOn = QThread::currentThread();
    answered << r.value.toString();
  });
  client.invoke(QStringLiteral("quick"), {}, [&](const MethodResult& r) { answered << r.value.toString(); });
  ASSERT_TRUE(testing::pumpUntil([&] { return answered.size() == 1; }));
  EXPECT_EQ(answered, QStringList{"quick"});
  ASSERT_TRUE(held);
  worker = std::thread([held] { held.success(QStringLiteral("slow")); });
  worker.join();
  held = PendingReply();
  ASSERT_TRUE(testing::pumpUntil([&] { return answered.size() == 2; }));
  EXPECT_EQ(answered, (QStringList{"quick", "slow"}));
  EXPECT_EQ(answeredOn, host.thread());
}

// The faults of a handed-over call, each reported: the caller still gets exactly one answer.
TEST_F(Channel, APendingReplyAnsweredTwiceOrNeverIsReported) {
  std::vector<PendingReply> kept;
  host.setHandler([&](const MethodCall& call, MethodReply& reply) {
    if (call.method == QLatin1String("twice")) {
      PendingReply later = reply.later();
      later.success(1);
      later.error(QStringLiteral("E"), QStringLiteral("again"));
    } else if (call.method == QLatin1String("after")) {
      reply.success(3);
      reply.later().success(4);
    } else if (call.method == QLatin1String("never")) {
      kept.push_back(reply.later());
    }
  });
  struct Case {
    const char* method;
    MethodResult::Kind kind;
    QCborValue value;
    const char* report;
  };
  const Case cases[] = {
      {"twice", MethodResult::Kind::Success, 1, "test/channel: handler answered twice"},
      {"after", MethodResult::Kind::Success, 3, "test/channel: handler answered twice"},
      {"never", MethodResult::Kind::NotImplemented, {}, "test/channel: handler never answered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ::testing::internal::CaptureStderr();
    std::vector<MethodResult> results;
    client.invoke(QString::fromLatin1(c.method), {}, [&](const MethodResult& r) { results.push_back(r); });
    ASSERT_TRUE(testing::pumpUntil([&] { return !kept.empty() || !results.empty(); }));
    kept.clear();  // the last copy of a never-answered call goes
    ASSERT_TRUE(testing::pumpUntil([&] { return !results.empty(); }));
    QCoreApplication::processEvents();
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].kind, c.kind);
    EXPECT_EQ(results[0].value, c.value);
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
  }
}

TEST_F(Channel, UndecodableCallsAreAnsweredByTheChannelItself) {
  int handled = 0;
  host.setHandler([&](const MethodCall&, MethodReply& reply) {
    ++handled;
    reply.success(true);
  });
  QByteArray good = codec::encodeCall({QStringLiteral("m"), 1});
  const QByteArray bad[] = {
      QByteArray(),
      QByteArray("\xff\x00garbage", 9),
      QCborValue(QStringLiteral("m")).toCbor(),                   // not an array
      QCborValue(QCborArray{QStringLiteral("m")}).toCbor(),       // no argument
      QCborValue(QCborArray{5, 1}).toCbor(),                      // method not a string
      QCborValue(QCborArray{QStringLiteral("m"), 1, 2}).toCbor(), // three items
      good + QByteArray("\x00", 1),                               // trailing bytes
      good.left(good.size() - 1),                                 // truncated
  };
  for (const QByteArray& bytes : bad) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(sendRaw(bytes).isEmpty()) << bytes.toHex().toStdString();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("test/channel: message is not a method call"), std::string::npos);
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(sendRaw(good), codec::encodeSuccess(true));
}

TEST_F(Channel, AnUnregisteredNameGetsTheEmptyReply) {
  MethodChannelClient stranger(QStringLiteral("test/nobody"));
  std::optional<MethodResult> result;
  stranger.invoke(QStringLiteral("snapshot"), {}, [&](const MethodResult& r) { result = r; });
  EXPECT_FALSE(result.has_value());
  ASSERT_TRUE(testing::pumpUntil([&] { return result.has_value(); }));
  EXPECT_EQ(result->kind, MethodResult::Kind::NotImplemented);
}

TEST(ChannelCodec, ReplyThatIsNoEnvelopeIsAnInvalidReply) {
  for (const QByteArray& bytes : {QByteArray("\x01", 1), QCborValue(QCborArray{2, 1}).toCbor(),
                                  QCborValue(QCborArray{1, 5, nullptr, nullptr}).toCbor()}) {
    MethodResult result = codec::decodeReply(bytes);
    EXPECT_EQ(result.kind, MethodResult::Kind::Error);
    EXPECT_EQ(result.errorCode, QStringLiteral("invalid_reply"));
  }
}

// Qt 6.4's QCborValue::fromCbor hands back a half-built map together with error 516 (invalid
// UTF-8), and using that map crashes; the decoders must look at the error before the value.
// An error's empty message stays an empty text through a round trip, however the empty
// string was encoded (found by fuzzing: an indefinite-length one came back as null).
TEST(ChannelCodec, AnEmptyErrorMessageStaysEmptyText) {
  for (const char* hex : {"840162450160182a", "84016245017fff182a"}) {
    SCOPED_TRACE(hex);
    const MethodResult first = codec::decodeReply(QByteArray::fromHex(hex));
    ASSERT_EQ(first.kind, MethodResult::Kind::Error);
    EXPECT_FALSE(first.errorMessage.isNull());
    EXPECT_TRUE(first.errorMessage.isEmpty());
    const QByteArray once = codec::encodeError(first.errorCode, first.errorMessage, first.value);
    const MethodResult again = codec::decodeReply(once);
    EXPECT_EQ(codec::encodeError(again.errorCode, again.errorMessage, again.value), once);
  }
}

TEST(ChannelCodec, TruncatedAndInvalidUtf8ItemsAreRejectedByBothDecoders) {
  const QByteArray call = codec::encodeCall(
      {QStringLiteral("m"), QCborMap{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QCborArray{true, 2.5}}}});
  const QByteArray reply =
      codec::encodeSuccess(QCborMap{{QStringLiteral("a"), 1}, {QStringLiteral("b"), QStringLiteral("x")}});
  for (qsizetype n = 1; n < call.size(); ++n) EXPECT_FALSE(codec::decodeCall(call.left(n))) << n;
  for (qsizetype n = 1; n < reply.size(); ++n)
    EXPECT_EQ(codec::decodeReply(reply.left(n)).errorCode.toStdString(), "invalid_reply") << n;

  // After the envelope's head ([m, ...] or [0, ...]): an item whose text is not UTF-8.
  const QByteArray badItems[] = {
      QByteArray("\xa1\x61\xff\x01", 4),                           // {"\xff": 1}
      QByteArray("\xa3\x61" "a\x01\x61\xff\x02\x61" "b\x03", 10),  // a good entry, then the bad key
      QByteArray("\xa1\x61" "a\x62\xc3\x28", 6),                   // {"a": "\xc3("}
      QByteArray("\x81\xa1\x61" "a\xa1\x61\xed\x01", 8),           // [{"a": {"\xed": 1}}]
      QByteArray("\xbf\x7f\x61" "a\x61\xff\xff\x01\xff", 9),       // indefinite lengths
  };
  for (const QByteArray& item : badItems) {
    EXPECT_FALSE(codec::decodeCall(QByteArray("\x82\x61m", 3) + item)) << item.toHex().toStdString();
    MethodResult result = codec::decodeReply(QByteArray("\x82\x00", 2) + item);
    EXPECT_EQ(result.kind, MethodResult::Kind::Error) << item.toHex().toStdString();
    EXPECT_EQ(result.errorCode.toStdString(), "invalid_reply") << item.toHex().toStdString();
  }
  EXPECT_FALSE(codec::decodeCall(QByteArray("\x82\x61\xff\xf6", 4)));  // the method name itself
}

}  // namespace
}  // namespace khv
