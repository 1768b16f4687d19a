#pragma once
// A lockdown client on a stream to the device's lockdown port: QueryType, GetValue, Pair,
// StartSession (which switches the stream to TLS when the device asks) and StartService.
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "device/pair_record.h"
#include "device/wire.h"

namespace kelvo::device {

inline constexpr std::uint16_t kLockdownPort = 62078;

struct ServiceInfo {
  std::uint16_t port = 0;
  bool tls = false;
};

class LockdownClient {
 public:
  LockdownClient(StreamPtr stream, std::string label, Limits limits = {});

  awaitable<Result<std::string>> query_type();
  // `domain` empty: the global domain.
  awaitable<Result<plist::Value>> get_value(std::string key, std::string domain = {});
  // One Pair request for `record`: the device's escrow bag, or its error (UserDeniedPairing,
  // PasswordProtected, PairingDialogResponsePending, InvalidHostID, ...).
  awaitable<Result<Bytes>> pair(const PairRecord& record, std::string host_name, Duration limit);
  awaitable<Result<void>> start_session(const PairRecord& record);
  awaitable<Result<ServiceInfo>> start_service(std::string name);

  const StreamPtr& stream() const { return stream_; }

 private:
  awaitable<Result<plist::Dict>> request(plist::Dict body, Duration limit);
  awaitable<Result<plist::Dict>> exchange(plist::Dict body);

  StreamPtr stream_;
  std::string label_;
  Limits limits_;
  std::string session_id_;
  bool broken_ = false;
};

// TLS as the client of a device, presenting the pair record's host certificate and key.
// The device's certificate is not checked against a name: the pairing keys are what binds the
// two, and the device presents whatever certificate it holds.
awaitable<Result<StreamPtr>> upgrade_to_tls(StreamPtr lower, const PairRecord& record, Limits limits);

}  // namespace kelvo::device
