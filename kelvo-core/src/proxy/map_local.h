#pragma once
// Answers from local files for map-local rules. Never fails: every failure is a 404 whose body
// says why. At most 2097153 bytes are read at once, whatever size the file reports, so a
// FIFO, a device or a growing file cannot exhaust memory; beyond that the file streams.
#include <optional>
#include <string>
#include <string_view>

#include "intercept/message.h"
#include "proxy/target.h"
#include "rules/rule_types.h"

namespace kelvo::proxy {

class Recorder;

struct LocalAnswer {
  intercept::Response response;
  bool body_usable = false;  // the whole body is in memory: the response path may rewrite it
};

intercept::awaitable<LocalAnswer> local_response(const rules::MapLocalRule& rule);

// The map-local answer for the request's rule facts, if a rule wants one; its rule tag written.
intercept::awaitable<std::optional<LocalAnswer>> map_local_answer(const Recorder& rec, const TargetCtx& target);

// The content type for a file name's extension (the text after the last "." of the path).
std::string guess_content_type(std::string_view path);

}  // namespace kelvo::proxy
