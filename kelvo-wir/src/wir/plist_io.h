#pragma once
// Reading a property list in any of its three forms, recognised by content, and writing the
// binary form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "async/result.h"
#include "wir/plist_value.h"

namespace kelvo::wir::plist {

// The value, or the reader's message.
using ReadResult = async::TextResult<Value>;
// Tagged: a value can hold a string, so the message alone would read as one.
inline ReadResult read_failure(std::string message) { return ReadResult(async::in_place_error, std::move(message)); }

// Binary ("bplist00"), XML (starting with "<?xml", "<!" or "<plist" after white space) or else
// the old text form.
ReadResult read_any(std::span<const std::uint8_t> data);

// Binary property list, format version 00.
Bytes write_binary(const Value& root);

// XML property list, as the USB multiplexer and lockdown speak it.
Bytes write_xml(const Value& root);

}  // namespace kelvo::wir::plist
