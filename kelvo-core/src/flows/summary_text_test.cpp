// The summary's direct text against the generic value's text, on summaries that exercise every
// kind of field: texts that need escapes, non-ASCII and invalid UTF-8, absent and present
// optional fields, and the largest numbers.
#include <gtest/gtest.h>

#include <limits>

#include "flows/summary.h"
#include "protocol/json_text.h"

namespace kelvo::flows {
namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

FlowSummary bare() {
  FlowSummary s;
  s.flow_id = 1;
  s.seq = 1;
  s.ts = 1700000000000;
  s.client_addr = "127.0.0.1:5000";
  s.method = "GET";
  s.scheme = "http";
  s.host = "a.test";
  s.path = "/";
  return s;
}

FlowSummary full() {
  FlowSummary s = bare();
  s.mapping_id = "m";
  s.status = 65535;
  s.duration_ms = kMax;
  s.resp_size = kMax;
  s.completed = true;
  s.error = protocol::FlowError{"stream_error", "reset \"by\" peer\\"};
  s.sec_fetch_dest = "document";
  s.content_type = "text/html; charset=utf-8";
  s.decoded_encoding = "gzip";
  s.encoded_resp_bytes = 0;
  s.decoded_resp_bytes = kMax - 1;
  return s;
}

FlowSummary with_path(std::string path) {
  FlowSummary s = full();
  s.path = std::move(path);
  return s;
}

TEST(SummaryText, MatchesTheGenericValueText) {
  FlowSummary no_error = full();
  no_error.error.reset();
  FlowSummary empty_texts = bare();
  empty_texts.client_addr.clear();
  empty_texts.host.clear();
  empty_texts.mapping_id = "";
  empty_texts.error = protocol::FlowError{"", ""};
  const std::vector<FlowSummary> cases = {
      bare(),
      full(),
      no_error,
      empty_texts,
      with_path("/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC?q=\xF0\x9F\x98\x80"),
      with_path(std::string("/\x01\x1F\x7F\b\f\n\r\t/\"'\\/<>&", 18) + std::string(1, '\0') + "end"),
      with_path("/bad\xFF" "byte"),
      with_path("/cut\xE2\x82" "x/\xF0\x9F\x98"),
      with_path("/overlong\xC0\xAF/surrogate\xED\xA0\x80/high\xF4\x90\x80\x80/lone\x80\x80"),
      with_path(std::string(5000, 'p')),
  };
  for (const auto& s : cases) {
    std::string text;
    s.append_json(text);
    EXPECT_EQ(text, protocol::dump(s.to_json())) << s.path;
  }
}

TEST(SummaryText, AppendsAfterWhatIsThere) {
  std::string text = "[";
  bare().append_json(text);
  text += ",";
  full().append_json(text);
  text += "]";
  EXPECT_EQ(text, protocol::dump(nlohmann::json::array({bare().to_json(), full().to_json()})));
}

}  // namespace
}  // namespace kelvo::flows
