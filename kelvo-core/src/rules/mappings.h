#pragma once
// Placeholder until the rule tables land.
namespace kelvo {
class MappingTable {};
}  // namespace kelvo
