// Feeds arbitrary bytes to the multiplexer and lockdown frame readers and to the pair record
// reader; none may crash, hang or leak on any input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/frames.h"
#include "device/pair_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::size_t half = size / 2;

  kelvo::device::UsbmuxDecoder mux;
  kelvo::device::LockdownDecoder lockdown;
  mux.extend(input.first(half));
  lockdown.extend(input.first(half));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 64; ++i) {
      auto m = mux.next();
      if (!m.has_value() || !m.value()) break;
    }
    for (int i = 0; i < 64; ++i) {
      auto m = lockdown.next();
      if (!m.has_value() || !m.value()) break;
      kelvo::device::pair_record_from_dict(*m.value());
    }
    if (round == 0) {
      mux.extend(input.subspan(half));
      lockdown.extend(input.subspan(half));
    }
  }
  kelvo::device::parse_pair_record(input);
  return 0;
}
