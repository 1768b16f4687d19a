#pragma once
// The registry's records: devices, their inspectable applications and those applications'
// pages, each page with its console.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wir_state/console_buffer.h"
#include "wir_state/device_cmd.h"

namespace kelvo::wir_state {

// Orphaned-since times come from the monotonic clock; callers pass `now` in.
using Instant = std::chrono::steady_clock::time_point;

struct DeviceState {
  enum class Kind { Pairing, Unpaired, Connected, Error };
  Kind kind = Kind::Connected;
  std::string error_kind;  // the fixed text of an Error state

  static DeviceState pairing() { return {Kind::Pairing, {}}; }
  static DeviceState unpaired() { return {Kind::Unpaired, {}}; }
  static DeviceState connected() { return {Kind::Connected, {}}; }
  static DeviceState error(std::string kind) { return {Kind::Error, std::move(kind)}; }
  // "pairing", "unpaired", "connected" or "error".
  const char* word() const;
};

struct PageState {
  enum class Kind { Live, Orphaned, Gone };
  Kind kind = Kind::Live;
  Instant since{};  // when the page was orphaned; meaningful while Orphaned

  static PageState live() { return {Kind::Live, {}}; }
  static PageState orphaned(Instant since) { return {Kind::Orphaned, since}; }
  static PageState gone() { return {Kind::Gone, {}}; }
  bool is_live() const { return kind == Kind::Live; }
  bool is_orphaned() const { return kind == Kind::Orphaned; }
  bool is_gone() const { return kind == Kind::Gone; }
};

struct PageEntry {
  std::string handle;  // "pg-N", never reused
  std::string app_id;
  ConsoleBuffer console;
  std::optional<std::string> title;  // at most 2048 bytes
  std::optional<std::string> url;    // at most 2048 bytes
  std::optional<std::string> pre_nav_url;
  PageState state;
  std::uint64_t page_id = 0;
  std::uint64_t conn_gen = 0;
  std::uint64_t nav_gen = 0;
  bool nav_pending = false;
  bool attached = false;
  bool superseded = false;  // taken over by a newer page: treated as absent by requests
};

struct AppEntry {
  std::string app_id;
  std::string bundle_id;  // empty when the listing's record had none
  std::optional<std::string> name;
  std::vector<PageEntry> pages;  // in order of creation
};

struct DeviceEntry {
  DeviceState state;
  std::string device_id;  // "dev-N"
  std::string udid;
  std::vector<AppEntry> apps;  // in order of first appearance; never removed
  std::optional<std::string> name;
  std::uint64_t conn_gen = 1;
  DeviceCmdTx cmd_tx;  // null while no connection task serves the device
  std::uint32_t usbmux_id = 0;
};

// The page handles one listing changed, list by list.
struct ListingDelta {
  std::vector<std::string> added;       // new pages, a takeover's new page included
  std::vector<std::string> revived;     // orphaned pages of this connection listed again
  std::vector<std::string> orphaned;    // live pages the listing no longer shows
  std::vector<std::string> superseded;  // orphaned pages taken over by a listed page
  std::vector<std::string> changed;     // live pages whose title or URL changed
  std::vector<std::string> navigated;   // pages whose pending navigation was resolved

  bool empty() const {
    return added.empty() && revived.empty() && orphaned.empty() && superseded.empty() && changed.empty() &&
           navigated.empty();
  }
};

}  // namespace kelvo::wir_state
