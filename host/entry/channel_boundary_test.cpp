// The channel registry is one per process: a module loaded at run time (as the UI plugin
// is) and the executable see each other's channels.
#include <QLibrary>

#include <gtest/gtest.h>

#include "channel/channel_testing.h"
#include "channel/method_channel.h"

TEST(ChannelBoundary, RegistryIsSharedWithALoadedModule) {
  khv::testing::ensureCoreApplication();
  QLibrary module(QStringLiteral(KHV_CHANNEL_PROBE_MODULE));
  ASSERT_TRUE(module.load()) << module.errorString().toStdString();
  auto find = reinterpret_cast<bool (*)(const char*)>(module.resolve("khvProbeFindChannel"));
  auto add = reinterpret_cast<void* (*)(const char*)>(module.resolve("khvProbeRegisterChannel"));
  auto drop = reinterpret_cast<void (*)(void*)>(module.resolve("khvProbeDropChannel"));
  ASSERT_TRUE(find && add && drop);

  EXPECT_FALSE(find("khv/native"));
  {
    khv::MethodChannel host(QStringLiteral("khv/native"));
    host.setHandler([](const khv::MethodCall& call, khv::MethodReply& reply) { reply.success(call.method); });
    EXPECT_TRUE(find("khv/native"));
  }
  EXPECT_FALSE(find("khv/native"));

  // The other way round, through a real call from this side.
  void* fromModule = add("khv/boundary");
  ASSERT_NE(fromModule, nullptr);
  EXPECT_FALSE(khv::MethodChannel::find(QStringLiteral("khv/boundary")).isNull());
  static_cast<khv::MethodChannel*>(fromModule)->setHandler(
      [](const khv::MethodCall&, khv::MethodReply& reply) { reply.success(42); });
  khv::MethodChannelClient client(QStringLiteral("khv/boundary"));
  auto result = khv::testing::callAndWait(client, QStringLiteral("ping"), QCborValue());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->kind, khv::MethodResult::Kind::Success);
  EXPECT_EQ(result->value.toInteger(), 42);
  drop(fromModule);
}
