#include <gtest/gtest.h>

#include "flows/flows.h"

namespace kelvo::flows {
namespace {

TEST(SingleKnownEncoding, Table) {
  struct Case {
    HeaderPairs headers;
    std::optional<std::string> want;
  } cases[] = {
      {{{"Content-Encoding", "GZIP "}}, "gzip"},
      {{{"content-type", "text/plain"}, {"content-encoding", "br"}}, "br"},
      {{{"CONTENT-ENCODING", "x-gzip"}}, "x-gzip"},
      {{{"content-encoding", "\tzstd"}}, "zstd"},
      {{{"content-encoding", "deflate"}}, "deflate"},
      {{}, std::nullopt},
      {{{"content-encoding", "gzip, identity"}}, std::nullopt},
      {{{"content-encoding", "gzip,"}}, std::nullopt},
      {{{"content-encoding", "gzip"}, {"content-encoding", "br"}}, std::nullopt},
      {{{"content-encoding", ""}}, std::nullopt},
      {{{"content-encoding", "identity"}}, std::nullopt},
      {{{"content-encoding", "compress"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(single_known_encoding(c.headers), c.want) << (c.headers.empty() ? "none" : c.headers.back().second);
  }
}

}  // namespace
}  // namespace kelvo::flows
