#pragma once
// Placeholder until the breakpoint coordinator lands.
namespace kelvo {
class BreakpointCoordinator {};
}  // namespace kelvo
