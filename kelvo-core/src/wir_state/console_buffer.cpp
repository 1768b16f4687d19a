#include "wir_state/console_buffer.h"

#include "wir_state/console_text.h"

namespace kelvo::wir_state {

std::uint64_t ConsoleEntry::cost() const {
  return text.size() + page_url_at_capture.size() + (source_url ? source_url->size() : 0) + 64;
}

void ConsoleBuffer::push(std::string_view level, std::string_view text, std::uint64_t received_at,
                         std::string_view page_url, std::uint64_t nav_gen, std::optional<std::string_view> source_url,
                         std::optional<std::uint64_t> line) {
  ConsoleEntry e;
  auto cut = truncate_at_boundary(text, kMaxText);
  e.text = std::move(cut.text);
  e.text_truncated = cut.cut;
  if (source_url) e.source_url = truncate_at_boundary(*source_url, kMaxUrl).text;
  e.page_url_at_capture = truncate_at_boundary(page_url, kMaxUrl).text;
  e.seq = next_seq_++;
  e.kind = ConsoleKind::Message;
  e.level = std::string(level);
  e.line = line;
  e.nav_gen = nav_gen;
  e.received_at = received_at;
  insert(std::move(e));
}

void ConsoleBuffer::push_navigation(std::string_view url, std::uint64_t nav_gen, std::uint64_t received_at) {
  ConsoleEntry e;
  auto cut = truncate_at_boundary(url, kMaxText);
  e.text = std::move(cut.text);
  e.text_truncated = cut.cut;
  e.page_url_at_capture = truncate_at_boundary(url, kMaxUrl).text;
  e.seq = next_seq_++;
  e.kind = ConsoleKind::Navigation;
  e.nav_gen = nav_gen;
  e.received_at = received_at;
  insert(std::move(e));
}

// An entry costs at most 69696 bytes, so the one just appended is never evicted.
void ConsoleBuffer::insert(ConsoleEntry entry) {
  bytes_ += entry.cost();
  entries_.push_back(std::move(entry));
  while (entries_.size() > kMaxEntries || bytes_ > kMaxBytes) {
    bytes_ -= entries_.front().cost();
    entries_.pop_front();
  }
}

void ConsoleBuffer::clear() {
  entries_.clear();
  bytes_ = 0;
}

ConsoleQuery ConsoleBuffer::query(std::optional<std::uint64_t> since, std::size_t limit, bool newest_first,
                                  std::optional<int> min_rank) const {
  std::uint64_t after = since.value_or(0);
  auto passes = [&](const ConsoleEntry& e) {
    if (!min_rank || e.is_navigation() || !e.level) return true;
    auto rank = level_rank(*e.level);
    return !rank || *rank >= *min_rank;
  };
  std::vector<const ConsoleEntry*> matches;
  for (const auto& e : entries_)
    if (e.seq > after && passes(e)) matches.push_back(&e);
  ConsoleQuery out;
  out.truncated = matches.size() > limit;
  if (!out.truncated) {
    out.entries = std::move(matches);
  } else if (newest_first) {
    out.entries.assign(matches.end() - static_cast<std::ptrdiff_t>(limit), matches.end());
  } else {
    out.entries.assign(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(limit));
  }
  return out;
}

}  // namespace kelvo::wir_state
