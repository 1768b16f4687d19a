#pragma once
// Shape checks run before a payload reaches the property-list library, whose readers recurse
// once per nesting level and copy shared objects once per reference: a hostile frame could
// otherwise exhaust the stack or expand exponentially.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kelvo::wir::plist {

inline constexpr std::size_t kMaxNesting = 512;

// An error message when a binary plist nests deeper than kMaxNesting, names more objects once
// references are followed than `max_nodes`, or is not laid out as a binary plist at all.
std::optional<std::string> check_binary_shape(std::span<const std::uint8_t> data, std::uint64_t max_nodes);

// An error message when the XML's array and dict elements nest deeper than kMaxNesting.
std::optional<std::string> check_xml_nesting(std::span<const std::uint8_t> data);

}  // namespace kelvo::wir::plist
