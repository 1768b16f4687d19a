#include "async/accept_backoff.h"

#include <gtest/gtest.h>

#include <vector>

#include "async/test_support.h"

using namespace kelvo::async;
using Clock = std::chrono::steady_clock;

TEST(AcceptBackoff, PausesEveryTimeAndWarnsOnceASecond) {
  std::vector<std::string> warnings;
  const auto emfile = error_code(EMFILE, boost::system::system_category());
  const auto start = Clock::now();
  kelvo::async::testing::run([&]() -> awaitable<void> {
    AcceptBackoff backoff([&](const std::string& w) { warnings.push_back(w); });
    for (int i = 0; i < 5; ++i) co_await backoff.failed(emfile);
    EXPECT_GE(Clock::now() - start, 5 * kAcceptPause);  // no spinning
    co_await kelvo::async::testing::sleep_ms(1000);
    co_await backoff.failed(emfile);
  });
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  ASSERT_GE(warnings.size(), 2u);  // the first failure, and the one after the pause of a second
  EXPECT_LE(warnings.size(), static_cast<std::size_t>(seconds) + 1);
  EXPECT_EQ(warnings[0], emfile.message());
  // Every failure is counted once: warned about, or in the next warning's count.
  std::size_t counted = 0;
  for (const auto& w : warnings) {
    ++counted;
    auto more = w.find(" (and ");
    if (more != std::string::npos) counted += std::stoul(w.substr(more + 6));
    EXPECT_EQ(w.substr(0, emfile.message().size()), emfile.message());
  }
  EXPECT_EQ(counted, 6u);
}
