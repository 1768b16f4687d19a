#pragma once
// The console of one page: its messages and the bridge's navigation markers, oldest first,
// numbered from 1, bounded by count and by accounted bytes. No lock of its own: every use
// runs under the registry lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::wir_state {

enum class ConsoleKind { Message, Navigation };

struct ConsoleEntry {
  std::uint64_t seq = 0;
  ConsoleKind kind = ConsoleKind::Message;
  std::optional<std::string> level;  // absent for navigation markers
  std::string text;                  // at most 65536 bytes; a marker's text is the new URL
  bool text_truncated = false;
  std::optional<std::string> source_url;  // at most 2048 bytes
  std::optional<std::uint64_t> line;
  std::string page_url_at_capture;  // at most 2048 bytes
  std::uint64_t nav_gen = 0;
  std::uint64_t received_at = 0;  // milliseconds since the Unix epoch

  bool is_navigation() const { return kind == ConsoleKind::Navigation; }
  // Accounted size: the stored texts plus a fixed 64 per entry.
  std::uint64_t cost() const;
};

struct ConsoleQuery {
  std::vector<const ConsoleEntry*> entries;  // ascending seq; valid while the lock is held
  bool truncated = false;                    // more entries matched than the limit let through
};

class ConsoleBuffer {
 public:
  static constexpr std::size_t kMaxEntries = 1000;
  static constexpr std::uint64_t kMaxBytes = 4194304;
  static constexpr std::size_t kMaxText = 65536;
  static constexpr std::size_t kMaxUrl = 2048;

  void push(std::string_view level, std::string_view text, std::uint64_t received_at, std::string_view page_url,
            std::uint64_t nav_gen, std::optional<std::string_view> source_url, std::optional<std::uint64_t> line);
  void push_navigation(std::string_view url, std::uint64_t nav_gen, std::uint64_t received_at);
  // Drops every entry; the numbering continues.
  void clear();
  // Entries with seq > since (0 when absent) at or above `min_rank`, the first `limit` of
  // them or with `newest_first` the last `limit`, always in ascending order.
  ConsoleQuery query(std::optional<std::uint64_t> since, std::size_t limit, bool newest_first,
                     std::optional<int> min_rank) const;

  const std::deque<ConsoleEntry>& entries() const { return entries_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::uint64_t last_seq() const { return next_seq_ - 1; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void insert(ConsoleEntry entry);

  std::deque<ConsoleEntry> entries_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t bytes_ = 0;
};

}  // namespace kelvo::wir_state
