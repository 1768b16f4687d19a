// Console flood through the assembled service: messages pushed into page consoles the way the
// device task does it (append, then the global budget, under the registry lock) and read back
// by an app client on the socket as "wir.consoleBatch" lines.
//
//   console_flood_bench [--rate N] [--seconds S] [--pages P] [--text-bytes B]
//     --rate 0 pushes as fast as one thread can. Defaults: 10000/s, 10 s, 1 page, 100 bytes.
//
// Prints the push and delivery rates, the delay from a message's append to its line being
// read (p50/p99/max), what was lost (batch gaps, console-bus lag), the largest total console
// size seen against the 32 MiB budget, and the resident memory before and after the flood.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include <boost/asio/use_future.hpp>

#include "core/run_core.h"
#include "ipc/test_client.h"
#include "async/runtime.h"
#include "wir_state/console_budget.h"

namespace {

using namespace std::chrono;
using kelvo::ipc::testing::LineClient;
using nlohmann::json;

struct Args {
  double rate = 10000;
  double seconds = 10;
  int pages = 1;
  std::size_t text_bytes = 100;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--rate") a.rate = std::atof(argv[i + 1]);
    else if (k == "--seconds") a.seconds = std::atof(argv[i + 1]);
    else if (k == "--pages") a.pages = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--text-bytes") a.text_bytes = static_cast<std::size_t>(std::atol(argv[i + 1]));
  }
  return a;
}

double rss_mib() {
  long pages = 0, resident = 0;
  std::ifstream f("/proc/self/statm");
  f >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The resident high-water mark, from /proc (0 where there is none).
double peak_rss_mib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

std::int64_t now_ns() { return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count(); }

std::uint64_t console_bytes(const std::vector<kelvo::wir_state::DeviceEntry>& devices) {
  std::uint64_t total = 0;
  for (const auto& d : devices)
    for (const auto& a : d.apps)
      for (const auto& p : a.pages) total += p.console.bytes();
  return total;
}

// Delays in 0.1 ms steps up to 10 s (the last bucket holds everything longer): a fixed
// table, touched before the idle figure is taken, so the client's own memory stays out of the
// growth.
struct Delays {
  static constexpr std::size_t kBuckets = 100001;
  std::vector<std::uint64_t> count = std::vector<std::uint64_t>(kBuckets, 0);
  std::uint64_t n = 0;
  double max = 0;

  void add(double ms) {
    ++n;
    max = std::max(max, ms);
    count[std::min<std::size_t>(kBuckets - 1, static_cast<std::size_t>(std::max(0.0, ms) * 10))]++;
  }
  double percentile(double q) const {
    const auto want = static_cast<std::uint64_t>(q * static_cast<double>(n));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i)
      if ((seen += count[i]) > want) return static_cast<double>(i) / 10;
    return max;
  }
};

struct Reader {
  Delays delays;
  std::uint64_t messages = 0, lines = 0, dropped = 0, bus_gaps = 0;
  std::atomic<bool> stop{false};

  void run(LineClient& app) {
    while (!stop.load()) {
      auto line = app.read_line(milliseconds(200));
      if (!line) continue;
      const std::int64_t at = now_ns();
      auto j = json::parse(*line, nullptr, false);
      const std::string method = j.is_object() ? j.value("method", "") : "";
      if (method == "wir.consoleGap") ++bus_gaps;
      if (method != "wir.consoleBatch") continue;
      ++lines;
      const auto& p = j["params"];
      if (p["gapBefore"].is_object()) dropped += p["gapBefore"]["droppedCount"].get<std::uint64_t>();
      for (const auto& m : p["messages"]) {
        ++messages;
        const std::string& text = m["text"].get_ref<const std::string&>();
        delays.add(static_cast<double>(at - std::atoll(text.c_str())) / 1e6);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  ::setenv("KELVO_WIR_DISABLE_IO_THREAD", "1", 1);
  ::setenv("SPDLOG_LEVEL", "warn", 0);
  char tmpl[] = "/tmp/kelvo-flood-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);

  kelvo::async::Runtime rt(2);
  rt.start();
  kelvo::core::CoreOptions opts;
  opts.state_dir = dir;
  opts.socket = dir / "core.sock";
  opts.proxy_port = 0;
  opts.config_port = 0;
  auto started = kelvo::async::asio::co_spawn(rt.executor(), kelvo::core::run_core(opts), kelvo::async::asio::use_future).get();
  if (!started) {
    std::fprintf(stderr, "start: %s\n", started.error().c_str());
    return 1;
  }
  auto state = started->state;

  LineClient app(started->socket_path);
  app.call(1, "hello", json{{"protocolVersion", 1}, {"clientKind", "app"}});
  app.call(2, "wir.setPolicy", json{{"inspectionEnabled", true}});
  std::vector<std::string> handles;
  {
    auto reg = state->registry.lock();
    reg->upsert_device("U1", 1, "Phone");
    std::vector<kelvo::wir::WirPage> listed;
    for (int i = 1; i <= args.pages; ++i)
      listed.push_back({static_cast<std::uint64_t>(i), "Page", "https://p" + std::to_string(i) + ".example/",
                        "WIRTypeWebPage"});
    auto delta = reg->apply_listing("U1", 1, reg->generation, {"PID:1", "com.apple.mobilesafari", "Safari", false},
                                    listed, steady_clock::now());
    handles = delta.added;
    for (const auto& h : handles) reg->page_mut(h)->attached = true;
  }
  Reader reader;
  std::this_thread::sleep_for(milliseconds(300));
  const double rss_idle = rss_mib();

  std::thread reading([&] { reader.run(app); });

  const auto total = static_cast<std::uint64_t>(args.rate > 0 ? args.rate * args.seconds : 0);
  const std::string pad(args.text_bytes > 24 ? args.text_bytes - 24 : 0, 'x');
  std::uint64_t pushed = 0, max_bytes = 0;
  const auto start = steady_clock::now();
  const auto end = start + duration_cast<steady_clock::duration>(duration<double>(args.seconds));
  for (;;) {
    if (args.rate > 0) {
      if (pushed >= total) break;
      const auto due = start + duration_cast<steady_clock::duration>(duration<double>(static_cast<double>(pushed) / args.rate));
      std::this_thread::sleep_until(due);
    } else if ((pushed & 1023) == 0 && steady_clock::now() >= end) {
      break;
    }
    const std::string text = std::to_string(now_ns()) + " " + pad;
    auto reg = state->registry.lock();
    kelvo::wir_state::PageEntry* page = reg->page_mut(handles[pushed % handles.size()]);
    page->console.push("log", text, kelvo::now_ms(), *page->url, 0, std::string("https://p.example/app.js"), 1);
    kelvo::wir_state::enforce_global_budget(reg->devices);
    if ((pushed & 255) == 0) max_bytes = std::max(max_bytes, console_bytes(reg->devices));
    ++pushed;
  }
  const double push_secs = duration<double>(steady_clock::now() - start).count();

  // Let the last ticks arrive.
  const auto drain_until = steady_clock::now() + seconds(3);
  while (reader.messages + reader.dropped < pushed && steady_clock::now() < drain_until)
    std::this_thread::sleep_for(milliseconds(20));
  std::this_thread::sleep_for(milliseconds(200));
  reader.stop = true;
  reading.join();
  const double rss_after = rss_mib();

  std::printf("console flood: %d page(s), %zu-byte texts, %s\n", args.pages, args.text_bytes,
              args.rate > 0 ? (std::to_string(static_cast<long>(args.rate)) + " msg/s offered").c_str()
                            : "pushed as fast as possible");
  std::printf("  pushed      %llu in %.2f s = %.0f msg/s\n", static_cast<unsigned long long>(pushed), push_secs,
              static_cast<double>(pushed) / push_secs);
  std::printf("  delivered   %llu messages in %llu lines = %.0f msg/s over the push time\n",
              static_cast<unsigned long long>(reader.messages), static_cast<unsigned long long>(reader.lines),
              static_cast<double>(reader.messages) / push_secs);
  std::printf("  lost        %llu in batch gaps, %llu console-bus gap notices\n",
              static_cast<unsigned long long>(reader.dropped), static_cast<unsigned long long>(reader.bus_gaps));
  std::printf("  delay       p50 %.1f ms, p99 %.1f ms, max %.1f ms (append to line read)\n", reader.delays.percentile(0.5),
              reader.delays.percentile(0.99), reader.delays.max);
  std::printf("  consoles    at most %.2f MiB held (budget %.0f MiB)\n", static_cast<double>(max_bytes) / 1048576.0,
              static_cast<double>(kelvo::wir_state::kGlobalBudget) / 1048576.0);
  std::printf("  rss         idle %.1f MiB, after %.1f MiB (+%.1f MiB), peak %.1f MiB\n", rss_idle, rss_after,
              rss_after - rss_idle, peak_rss_mib());

  state->shutdown_token.cancel();
  started->wir->stop_and_join();
  rt.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::fflush(stdout);
  _exit(0);
}
