#pragma once
// A fake USB multiplexer with fake devices behind it, for tests: the multiplexer's requests
// and events, each device's lockdown (pairing as scripted, sessions over TLS, StartService)
// and a scripted Web Inspector service. It is written from the protocols, apart from the
// client, so that it checks the client instead of mirroring it.
//
// Everything runs on the one executor it is given; the methods below must be called there.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "devcert/x509.h"
#include "fake/inspector_script.h"
#include "transport/stream.h"
#include "async/asio.h"
#include "wir/plist_value.h"

namespace kelvo::fake {

namespace asio = async::asio;
using async::awaitable;
using wir::Bytes;
namespace plist = wir::plist;
using StreamPtr = std::shared_ptr<transport::Stream>;

// How a device answers a Pair request.
enum class PairScript {
  Accept,             // at once
  Deny,               // "UserDeniedPairing"
  PasswordProtected,  // "PasswordProtected"
  Pending,            // "PairingDialogResponsePending" until `pending_for` has passed, then accept
  PendingThenDeny,    // the same, then "UserDeniedPairing"
  Silent,             // never answers
};
std::optional<PairScript> pair_script_from(std::string_view name);

// A misbehaviour of the fake in answer to one request type (a multiplexer "MessageType" or a
// lockdown "Request").
enum class Fault {
  Stall,     // reads the request, never answers
  Oversize,  // announces a frame over 16 MiB
  Garbage,   // a payload that is no property list
  NotDict,   // a property list whose root is an array
  Refuse,    // a result or error code instead of the answer
  Mistyped,  // the answer with its keys of the wrong type
  Close,     // closes the connection
};
std::optional<Fault> fault_from(std::string_view name);

struct DeviceSpec {
  std::string udid;
  std::string name = "Fake iPhone";
  std::string connection = "USB";
  PairScript pairing = PairScript::Accept;
  std::chrono::milliseconds pending_for{2500};
  bool session_tls = true;
  bool service_tls = true;
  bool stall_tls = false;  // takes the TCP-level bytes of a TLS handshake and never answers
  InspectorScript inspector;
};

struct FakeOptions {
  std::string unix_path;            // empty: no Unix listener
  std::optional<std::uint16_t> tcp_port;  // 0: any free port, on 127.0.0.1
  std::string buid = "00000000-1111-4222-8333-444444444444";
};

class FakeMux {
 public:
  FakeMux(asio::any_io_executor ex, FakeOptions options);
  ~FakeMux();

  // Binds the listeners and starts accepting. Throws when a listener cannot be bound.
  void start();
  void stop();
  std::uint16_t tcp_port() const { return tcp_port_; }
  const std::string& buid() const { return options_.buid; }

  // Attaches a device (announced to listeners); returns its multiplexer id. A udid detached
  // before comes back with its key and the hosts it trusted.
  std::uint32_t attach(DeviceSpec spec);
  // Closes the device's connections at once and announces "Detached" after `event_delay`; a
  // device of the same udid attached meanwhile is announced only after that.
  void detach(std::uint32_t device_id, std::chrono::milliseconds event_delay = std::chrono::milliseconds(0));
  // As if the multiplexer restarted: every listener and device connection is closed, and the
  // devices named are gone without a "Detached" event.
  void restart(const std::set<std::string>& without);
  // The device forgets every host it trusted (a reset): their host ids become invalid.
  void forget_hosts(const std::string& udid);
  void set_pairing(const std::string& udid, PairScript script);
  // What the device's Web Inspector service shows from now on (open connections included).
  void set_inspector(const std::string& udid, InspectorScript script);
  // `times` > 0: the fault spoils only that many answers, then it is gone.
  void set_mux_fault(std::string message_type, std::optional<Fault> fault, int times = 0);
  void set_lockdown_fault(std::string request, std::optional<Fault> fault);
  // Answers of one request type sent only after `delay` (0: at once again).
  void set_mux_delay(std::string message_type, std::chrono::milliseconds delay);
  void set_lockdown_delay(std::string request, std::chrono::milliseconds delay);
  std::optional<Bytes> pair_record(const std::string& udid) const;
  // Whether the device trusts the host id (after an accepted Pair or a seeded record).
  bool trusts(const std::string& udid, const std::string& host_id) const;
  void trust(const std::string& udid, const std::string& host_id, std::string host_cert_pem,
             std::string device_cert_pem, std::string root_cert_pem);
  // A pair record for `udid` that the device trusts, as a paired host would have stored it.
  Bytes make_trusted_record(const std::string& udid);

  // The device's Web Inspector connections being served now.
  int open_services(const std::string& udid) const;
  // Requests seen, by "MessageType" or "Request": for tests to check what the client asked.
  int count(const std::string& request) const;
  const std::vector<std::string>& log() const { return log_; }

  struct Device;
  struct Host;
  struct Listener;

 private:
  friend struct Session;
  awaitable<void> accept_unix();
  awaitable<void> accept_tcp();
  awaitable<void> serve_mux(StreamPtr stream);
  awaitable<void> serve_lockdown(StreamPtr stream, std::shared_ptr<Device> device);
  awaitable<void> serve_service(StreamPtr stream, std::shared_ptr<Device> device, std::uint16_t port);
  void broadcast(const plist::Dict& event);
  void enqueue(const std::shared_ptr<Listener>& l, const plist::Dict& event);
  Device* find(const std::string& udid) const;
  awaitable<void> delay_answer(const std::map<std::string, std::chrono::milliseconds>& delays, const std::string& request);
  void note(std::string what);

  asio::any_io_executor ex_;
  FakeOptions options_;
  std::unique_ptr<asio::local::stream_protocol::acceptor> unix_acceptor_;
  std::unique_ptr<asio::ip::tcp::acceptor> tcp_acceptor_;
  std::uint16_t tcp_port_ = 0;
  std::uint32_t next_id_ = 1;
  std::uint16_t next_port_ = 49152;
  std::map<std::uint32_t, std::shared_ptr<Device>> devices_;
  std::map<std::string, Bytes> records_;
  std::map<std::string, Fault> mux_faults_;
  std::map<std::string, int> mux_fault_times_;
  std::map<std::string, Fault> lockdown_faults_;
  std::map<std::string, std::chrono::milliseconds> mux_delays_;
  std::map<std::string, std::chrono::milliseconds> lockdown_delays_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::map<std::string, std::vector<plist::Dict>> held_attaches_;  // by udid, while a Detached is pending
  std::map<std::string, int> pending_detaches_;
  std::map<std::string, int> open_services_;  // by udid
  std::map<std::string, std::shared_ptr<Device>> left_;  // detached devices by udid, for when they come back
  std::vector<std::string> log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvo::fake
