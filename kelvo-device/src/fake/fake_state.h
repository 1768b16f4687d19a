#pragma once
// The fake's records of its devices and listeners, shared by its servers.
#include <chrono>
#include <deque>

#include "fake/fake_device.h"

namespace kelvo::fake {

struct FakeMux::Host {
  std::string host_cert;    // PEM
  std::string device_cert;  // PEM, issued by the host over the device's key
  std::string root_cert;    // PEM, the host's root
};

struct FakeMux::Device {
  std::uint32_t id = 0;
  DeviceSpec spec;
  devcert::Key key;  // the device's own RSA key
  std::map<std::string, Host> hosts;  // trusted host ids
  std::optional<std::chrono::steady_clock::time_point> dialog_since;
  struct Service {
    std::string name;
    Host host;  // the session's host, whose certificate the service's TLS expects
  };
  std::map<std::uint16_t, Service> services;  // ports handed out by StartService
  bool attached = true;
  std::vector<std::weak_ptr<transport::Stream>> connections;  // closed when it is detached
};

struct FakeMux::Listener {
  StreamPtr stream;
  std::deque<Bytes> queue;
  bool writing = false;
  bool gone = false;
};

plist::Dict attached_event(const FakeMux::Device& d);

// What a fault sends instead of the answer; true when the caller answers nothing further.
awaitable<bool> send_fault(transport::Stream& s, Fault f, bool mux, std::uint32_t tag, const plist::Dict& reply);

}  // namespace kelvo::fake
