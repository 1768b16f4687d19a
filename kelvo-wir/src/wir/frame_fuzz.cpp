// Feeds arbitrary bytes to the frame decoder (which reads all three property-list forms) and
// to the OpenStep reader directly; neither may crash, hang or leak on any input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "wir/frame.h"
#include "wir/msg.h"
#include "wir/openstep.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  // Split the input in two chunks so partial frames are exercised as well.
  kelvo::wir::FrameDecoder decoder;
  std::size_t half = size / 2;
  decoder.extend(input.first(half));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 64; ++i) {
      auto r = decoder.next_frame();
      if (!r.has_value() || !r.value()) break;
      kelvo::wir::parse_event(std::move(*r.value()));
    }
    if (round == 0) decoder.extend(input.subspan(half));
  }

  kelvo::wir::plist::read_openstep(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
