#pragma once
// The sources a connection task serves, and the order of one pass over them: each source once,
// from a random one on, so that none can starve the others.
#include <array>
#include <cstdint>

namespace kelvo::ipc {

enum class Source : std::uint8_t {
  shutdown,     // the service is stopping
  closed,       // the connection's own token
  tick,         // the ticker's mark, for the console-gap notice
  direct,       // the direct channel (breakpoint notices to the lease holder)
  event_bus,
  console_bus,
  request,      // the next request line (the only source whose handling waits)
};
inline constexpr unsigned kSourceCount = static_cast<unsigned>(Source::request) + 1;

using SourcePass = std::array<Source, kSourceCount>;

// The pass that starts at source number `first` (taken modulo the count) and goes round.
constexpr SourcePass pass_from(unsigned first) {
  SourcePass pass{};
  for (unsigned k = 0; k < kSourceCount; ++k) pass[k] = static_cast<Source>((first + k) % kSourceCount);
  return pass;
}

// A pass from a random source.
SourcePass random_pass();

}  // namespace kelvo::ipc
