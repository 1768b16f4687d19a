#pragma once
// Placeholder until the rule tables land.
namespace kelvo {
class BreakpointList {};
}  // namespace kelvo
