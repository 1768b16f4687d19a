#pragma once
// What one device task knows and decides, apart from its I/O: the accepted applications,
// the attached pages and their evaluations, and the listing ticks. Each step takes what came
// (a frame, a command, the time) and returns the frames to send, in order; the registry is
// updated and "wir.pagesChanged" emitted on the way. Owned by the device task.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "wir/frame.h"
#include "wir/msg.h"
#include "wir_manager/bridge_handles.h"
#include "wir_manager/page_table.h"
#include "wir_state/device_cmd.h"

namespace kelvo::wir_manager {

using Outbox = std::vector<wir::Bytes>;

inline constexpr auto kListingInterval = std::chrono::seconds(3);

class DeviceSession {
 public:
  DeviceSession(BridgeHandles bridge, std::string udid, std::uint64_t conn_gen, std::uint64_t inspection_gen,
                std::chrono::steady_clock::duration eval_timeout);

  // Inspection is on and still of the generation this session began in.
  bool current() const;
  // The first frame: this connection's identifier.
  Outbox hello() const { return {wir::report_identifier(pages_.connection_id())}; }
  // Listing ticks are due from `now` on, every kListingInterval.
  void start_ticks(wir_state::Instant now) { next_tick_ = now; }

  Outbox on_frame(wir::RawFrame frame);
  Outbox on_command(wir_state::DeviceCmd cmd, wir_state::Instant now);
  // The listing requests of every tick that has come due, and the evaluations that ran out.
  Outbox on_timers(wir_state::Instant now);
  // When on_timers next has something to do.
  wir_state::Instant next_wake() const;
  // The device is gone: its pages stay in the registry as orphans.
  void orphan_pages();

  const PageTable& pages() const { return pages_; }

 private:
  void emit_pages_changed(const nlohmann::json& snapshot);
  void accept_app(const wir::WirApp& app, Outbox& out);
  void on_app_gone(const std::string& app_id);
  Outbox on_listing(wir::ev::Listing l);
  Outbox on_socket_data(wir::ev::SocketData d);
  void on_page_event(const std::string& handle, const wir::target_ev::Event& e);

  BridgeHandles bridge_;
  std::string udid_;
  std::uint64_t conn_gen_;
  std::uint64_t inspection_gen_;
  PageTable pages_;
  std::map<std::string, wir::WirApp> known_apps_;
  bool listing_seen_ = false;
  wir_state::Instant next_tick_{};
};

}  // namespace kelvo::wir_manager
