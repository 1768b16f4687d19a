#pragma once
// Commands from request handlers to one device's connection task, over a bounded channel
// whose sending side the registry keeps in the device's entry.
#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "async/asio.h"
#include "async/oneshot.h"

namespace kelvo::wir_state {

// The answer to a successful evaluation; a thrown exception is an outcome, not a failure.
struct EvalOutcome {
  std::string result_text;  // at most 65536 bytes, cut at a character boundary
  bool was_thrown = false;
  bool truncated = false;
};

// The fixed failure texts of an evaluation.
inline constexpr const char* kTooManyEvals = "too many pending evaluations";
inline constexpr const char* kNoAnswer = "page did not respond — bring it to the foreground and retry";

// An outcome or one of the fixed failure texts.
using EvalReply = std::variant<EvalOutcome, std::string>;

// Attach the page if it is not attached (a forced attachment); not answered.
struct AttachCmd {
  std::string page_handle;
};
// Answered exactly once through `reply`, or dropped unanswered when the task ends.
struct EvaluateCmd {
  std::string page_handle;
  std::string expression;
  async::Oneshot<EvalReply>::Sender reply;
};

using DeviceCmd = std::variant<AttachCmd, EvaluateCmd>;
using DeviceCmdChannel = async::Channel<DeviceCmd>;
using DeviceCmdTx = std::shared_ptr<DeviceCmdChannel>;

inline constexpr std::size_t kDeviceCmdCapacity = 32;

inline DeviceCmdTx make_device_cmd_channel(const async::Executor& ex) {
  return std::make_shared<DeviceCmdChannel>(ex, kDeviceCmdCapacity);
}

}  // namespace kelvo::wir_state
