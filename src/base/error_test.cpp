/*
 * Checks chains of wrapped errors, the helpers that put an error into a result, and the errors
 * made from errno values. Messages are compared in full, so a changed separator or a capital left
 * in the system text fails here.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

struct PeerDetail : ErrorDetail {
  explicit PeerDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, WrapChainsMessageKindAndDetail) {
  Error root("框架拒绝", ErrorKind::ActionRejected, std::make_shared<const PeerDetail>(1400));
  Error mid = Error::Wrap("发送消息", root);
  // The given kind applies to the outermost level only: top is Io, while mid and root stay
  // ActionRejected, which Is() must still find.
  Error top = Error::Wrap("处理指令", mid, ErrorKind::Io);

  EXPECT_EQ(mid.message(), "发送消息: 框架拒绝");
  EXPECT_EQ(top.message(), "处理指令: 发送消息: 框架拒绝");
  EXPECT_EQ(mid.kind(), ErrorKind::ActionRejected);  // kept from the cause
  EXPECT_EQ(top.kind(), ErrorKind::Io);
  EXPECT_TRUE(top.Is(ErrorKind::ActionRejected));
  EXPECT_TRUE(top.Is(ErrorKind::Io));
  EXPECT_FALSE(top.Is(ErrorKind::NotFound));
  ASSERT_NE(top.As<PeerDetail>(), nullptr);
  EXPECT_EQ(top.As<PeerDetail>()->code, 1400);
  // No link carries this type, so the walk passes the root and ends in nullptr.
  EXPECT_EQ(top.As<SystemErrorDetail>(), nullptr);
}

TEST(ErrorTest, FailHelpersCarryTheError) {
  // FailWrap yields a tl::unexpected, which converts to a Result of any value type.
  Result<int> r = FailWrap("读取配置文件", Error("坏了", ErrorKind::Corrupt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "读取配置文件: 坏了");
  EXPECT_TRUE(r.error().Is(ErrorKind::Corrupt));
  Status ok = Ok();
  EXPECT_TRUE(ok.has_value());
}

TEST(ErrorTest, SystemErrorReadsLikeGo) {
  struct Case {
    int err;
    const char* want;
    ErrorKind kind;
  } cases[] = {
      {ENOENT, "open /x/config.json: no such file or directory", ErrorKind::NotFound},
      {EACCES, "open /x/config.json: permission denied", ErrorKind::Io},
      {EISDIR, "open /x/config.json: is a directory", ErrorKind::Io},
  };
  for (const auto& c : cases) {
    Error e = SystemError("open", "/x/config.json", c.err);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.kind(), c.kind);
    // ASSERT ends the test here on a null detail, before the next line dereferences it.
    ASSERT_NE(e.As<SystemErrorDetail>(), nullptr);
    EXPECT_EQ(e.As<SystemErrorDetail>()->errno_value, c.err);
  }
  EXPECT_TRUE(Error::Wrap("读取配置文件", SystemError("open", "/a", ENOENT)).Is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace base
