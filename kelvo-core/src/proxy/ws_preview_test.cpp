#include "proxy/ws_preview.h"

#include <gtest/gtest.h>

namespace kelvo::proxy {
namespace {
using intercept::WsKind;
using intercept::WsMessage;

TEST(WsPreview, PerKindOfMessage) {
  std::string ascii300(300, 'a');
  std::string wide;  // 250 characters of two bytes each
  for (int i = 0; i < 250; ++i) wide += "é";
  std::string wide200;
  for (int i = 0; i < 200; ++i) wide200 += "é";
  struct Case {
    WsMessage msg;
    std::string preview;
    std::uint64_t size;
  };
  const Case cases[] = {
      {{WsKind::text, "hello"}, "hello", 5},
      {{WsKind::text, ascii300}, std::string(200, 'a'), 300},
      {{WsKind::text, wide}, wide200, 500},
      {{WsKind::text, "😀x"}, "😀x", 5},
      {{WsKind::text, ""}, "", 0},
      {{WsKind::binary, std::string_view("\0\1\2\3\4", 5)}, "<5 bytes>", 5},
      {{WsKind::ping, "hi"}, "<ping 6869>", 0},
      {{WsKind::pong, ""}, "<pong>", 0},
      {{WsKind::close, "bye", 1000}, "<close 1000 bye>", 0},
      {{WsKind::close, ""}, "<close>", 0},
  };
  for (const auto& c : cases) {
    auto p = ws_preview(c.msg);
    EXPECT_EQ(p.preview, c.preview) << c.preview;
    EXPECT_EQ(p.size, c.size) << c.preview;
  }
}

}  // namespace
}  // namespace kelvo::proxy
