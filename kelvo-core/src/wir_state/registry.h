#pragma once
// The bridge's picture of what can be inspected: devices, applications and pages with stable
// handles, pages remembered for a while after they vanish, consoles carried over when a page
// comes back under a new inspector identity. Every operation runs under the registry lock
// (Shared::registry, shared.h) and never fails: unknown udids and handles change nothing.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wir/msg.h"
#include "wir_state/registry_types.h"

namespace kelvo::wir_state {

class Registry {
 public:
  static constexpr std::size_t kMaxGonePages = 20;
  static constexpr std::chrono::seconds kOrphanTimeout{300};
  static constexpr std::size_t kMaxTitleUrl = 2048;

  // An existing entry gets conn_gen + 1, the new usbmux id and the name when one is given;
  // a new one is appended in state Connected with its old identifier when the udid was seen
  // before. A udid's generations never repeat within the process: a new entry goes on from
  // the last one its udid had (1 for a udid never seen).
  DeviceEntry& upsert_device(std::string_view udid, std::uint32_t usbmux_id, std::optional<std::string> name);
  // Removes the entry, remembering its identifier; its pages, consoles and sender go with it.
  void drop_device(std::string_view udid);
  // The connection `conn_gen` ended: its device's live pages become orphaned.
  void remove_device(std::string_view udid, std::uint64_t conn_gen, Instant now);
  std::optional<std::uint64_t> device_conn_gen(std::string_view udid) const;
  // Orphans the live pages of the application; their handles in page order.
  std::vector<std::string> app_disconnected(std::string_view udid, std::string_view app_id, std::uint64_t conn_gen,
                                            Instant now);
  // Applies one application's page listing made under connection `conn_gen` and inspection
  // generation `gen`; a stale listing changes nothing and returns an empty delta.
  ListingDelta apply_listing(std::string_view udid, std::uint64_t conn_gen, std::uint64_t gen, const wir::WirApp& app,
                             const std::vector<wir::WirPage>& listed, Instant now);
  // Pages orphaned for 300 s or more turn gone; their handles, oldest orphaned first.
  std::vector<std::string> sweep(Instant now);
  // Queues a gone page; beyond 20 the oldest queued page is deleted with its console.
  void push_gone(std::string_view udid, std::string_view handle);
  // Drops every device, page and console and forgets remembered identifiers; the counters,
  // the connection generations and the generation stay.
  void clear_all();

  DeviceEntry* device_mut(std::string_view udid);
  // The page with this handle, in any state.
  PageEntry* page_mut(std::string_view handle);
  // The command sender of the device that holds the page; null when none. Copy it to keep it
  // past the lock.
  DeviceCmdTx device_cmd_tx_for_page(std::string_view handle) const;

  // {"devices": [...]}; with `redact`, devices lose "udid" and "name" and apps "name".
  nlohmann::json snapshot(bool redact) const;

  std::vector<DeviceEntry> devices;
  std::deque<std::pair<std::string, std::string>> gone_pages;  // (udid, handle), oldest first
  std::map<std::string, std::string, std::less<>> device_ids;  // udid -> identifier of a dropped device
  std::uint64_t page_counter = 0;
  std::uint64_t device_counter = 0;
  std::uint64_t generation = 0;  // the page-inspection generation, set by "wir.setPolicy"

 private:
  PageEntry& create_page(AppEntry& app, const wir::WirPage& listed, std::optional<std::string> title,
                         std::optional<std::string> url, std::uint64_t conn_gen, ConsoleBuffer console);
  PageEntry* takeover_candidate(DeviceEntry& device, std::string_view bundle, std::string_view url);

  std::map<std::string, std::uint64_t, std::less<>> conn_gens_;  // udid -> its last connection generation
};

}  // namespace kelvo::wir_state
