#pragma once
// Placeholder until the rule tables land.
namespace kelvo {
class RewriteList {};
}  // namespace kelvo
