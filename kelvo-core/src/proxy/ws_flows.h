#pragma once
// The flow of each WebSocket upgrade, by client socket address, where the message hook finds
// the flow of a relayed message. An entry lives as long as its upgrade: it is put in when the
// upgrade request is recorded and taken out when the request's handler copy ends, which is
// when its relay ends (or the upgrade failed). The map holds at most 1024 entries at once.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "kasync/locked.h"

namespace kelvo::proxy {

using WsFlows = kasync::Mutex<std::unordered_map<std::string, std::uint64_t>>;

class WsFlowEntry {
 public:
  static constexpr std::size_t kMaxEntries = 1024;

  // Replaces an earlier entry of the same address; a full map is emptied first.
  WsFlowEntry(std::shared_ptr<WsFlows> flows, std::string key, std::uint64_t flow_id);
  WsFlowEntry(const WsFlowEntry&) = delete;
  WsFlowEntry& operator=(const WsFlowEntry&) = delete;
  // Takes the entry out unless another upgrade of the address has replaced it.
  ~WsFlowEntry();

 private:
  std::shared_ptr<WsFlows> flows_;
  std::string key_;
  std::uint64_t flow_id_;
};

}  // namespace kelvo::proxy
