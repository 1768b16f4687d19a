// The JSON form of a console entry: every field, absent values as null, times in UTC.
#include "wir_state/console_json.h"

#include <gtest/gtest.h>

namespace kelvo::wir_state {
namespace {

TEST(ConsoleEntryJson, FieldsAndTimes) {
  ConsoleEntry e;
  e.seq = 4;
  e.level = "log";
  e.text = "hi";
  e.page_url_at_capture = "https://a/";
  e.received_at = 1700000000123;
  EXPECT_EQ(console_entry_to_json(e).dump(),
            R"({"kind":"message","level":"log","line":null,"navGen":0,"pageUrlAtCapture":"https://a/",)"
            R"("receivedAt":"2023-11-14T22:13:20.123Z","seq":4,"sourceUrl":null,"text":"hi","textTruncated":false})");
  ConsoleEntry nav;
  nav.kind = ConsoleKind::Navigation;
  nav.line = 3;
  EXPECT_EQ(console_entry_to_json(nav)["kind"], "navigation");
  EXPECT_FALSE(console_entry_to_json(nav).contains("level"));
  EXPECT_EQ(console_entry_to_json(nav)["line"], 3);
  EXPECT_EQ(console_entry_to_json(nav)["receivedAt"], "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace kelvo::wir_state
