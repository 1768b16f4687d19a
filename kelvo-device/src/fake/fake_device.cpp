#include "fake/fake_device.h"

#include <cstdio>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "fake/fake_state.h"
#include "fake/fake_wire.h"
#include "wir/plist_io.h"

namespace kelvo::fake {

using asio::local::stream_protocol;
using tcp = asio::ip::tcp;

std::optional<PairScript> pair_script_from(std::string_view n) {
  if (n == "accept") return PairScript::Accept;
  if (n == "deny") return PairScript::Deny;
  if (n == "password_protected") return PairScript::PasswordProtected;
  if (n == "pending") return PairScript::Pending;
  if (n == "pending_then_deny") return PairScript::PendingThenDeny;
  if (n == "silent") return PairScript::Silent;
  return std::nullopt;
}

std::optional<Fault> fault_from(std::string_view n) {
  if (n == "stall") return Fault::Stall;
  if (n == "oversize") return Fault::Oversize;
  if (n == "garbage") return Fault::Garbage;
  if (n == "not_dict") return Fault::NotDict;
  if (n == "refuse") return Fault::Refuse;
  if (n == "mistyped") return Fault::Mistyped;
  if (n == "close") return Fault::Close;
  return std::nullopt;
}

awaitable<bool> send_fault(transport::Stream& s, Fault f, bool mux, std::uint32_t tag, const plist::Dict& reply) {
  auto frame = [&](const Bytes& payload) { return mux ? mux_bytes(tag, payload) : be_frame(payload); };
  switch (f) {
    case Fault::Stall:
      co_await drain(s);
      co_return true;
    case Fault::Close:
      s.close();
      co_return true;
    case Fault::Oversize: {
      Bytes b = mux ? mux_bytes(tag, {}) : be_frame({});
      std::uint32_t n = kFrameLimit + 1 + (mux ? 16 : 0);
      for (int i = 0; i < 4; ++i) b[mux ? i : 3 - i] = static_cast<std::uint8_t>(n >> (8 * i));
      co_await write_bytes(s, b);
      co_await drain(s);
      co_return true;
    }
    case Fault::Garbage: {
      std::string junk = "<?xml version=\"1.0\"?><plist><dict><key>unclosed";
      co_await write_bytes(s, frame(Bytes(junk.begin(), junk.end())));
      co_return false;
    }
    case Fault::NotDict: {
      plist::Array a{plist::Value("x")};
      co_await write_bytes(s, frame(plist::write_xml(a)));
      co_return false;
    }
    case Fault::Refuse: {
      plist::Dict d;
      if (mux) {
        d.set("MessageType", "Result");
        d.set("Number", plist::Value::uint(1));
      } else {
        d.set("Error", "InvalidRequest");
      }
      co_await write_bytes(s, frame(plist::write_xml(d)));
      co_return false;
    }
    case Fault::Mistyped: {
      plist::Dict d;  // every value of the wrong type: strings become integers, the rest strings
      for (const auto& e : reply.entries())
        d.set(e.key, e.value.as_string() ? plist::Value::uint(7) : plist::Value("7"));
      co_await write_bytes(s, frame(plist::write_xml(d)));
      co_return false;
    }
  }
  co_return false;
}

FakeMux::FakeMux(asio::any_io_executor ex, FakeOptions options) : ex_(std::move(ex)), options_(std::move(options)) {}

FakeMux::~FakeMux() {
  *alive_ = false;
  stop();
}

void FakeMux::start() {
  if (!options_.unix_path.empty()) {
    std::remove(options_.unix_path.c_str());
    unix_acceptor_ = std::make_unique<stream_protocol::acceptor>(ex_, stream_protocol::endpoint(options_.unix_path));
    asio::co_spawn(ex_, accept_unix(), asio::detached);
  }
  if (options_.tcp_port) {
    tcp_acceptor_ = std::make_unique<tcp::acceptor>(ex_, tcp::endpoint(asio::ip::address_v4::loopback(), *options_.tcp_port));
    tcp_port_ = tcp_acceptor_->local_endpoint().port();
    asio::co_spawn(ex_, accept_tcp(), asio::detached);
  }
}

void FakeMux::stop() {
  async::error_code ec;
  if (unix_acceptor_) unix_acceptor_->close(ec);
  if (tcp_acceptor_) tcp_acceptor_->close(ec);
  for (auto& l : listeners_) l->stream->close();
  listeners_.clear();
}

awaitable<void> FakeMux::accept_unix() {
  for (;;) {
    auto [ec, s] = co_await unix_acceptor_->async_accept(async::as_result);
    if (ec) co_return;
    asio::co_spawn(ex_, serve_mux(std::make_shared<transport::UnixStream>(std::move(s))), asio::detached);
  }
}

awaitable<void> FakeMux::accept_tcp() {
  for (;;) {
    auto [ec, s] = co_await tcp_acceptor_->async_accept(async::as_result);
    if (ec) co_return;
    asio::co_spawn(ex_, serve_mux(std::make_shared<transport::TcpStream>(std::move(s))), asio::detached);
  }
}

std::uint32_t FakeMux::attach(DeviceSpec spec) {
  auto d = std::make_shared<Device>();
  d->id = next_id_++;
  d->spec = std::move(spec);
  // A device that comes back is the same device: its key and the hosts it trusts stay.
  if (auto known = left_.find(d->spec.udid); known != left_.end()) {
    d->key = known->second->key;
    d->hosts = known->second->hosts;
  } else {
    d->key = devcert::generate_rsa(2048);
  }
  devices_[d->id] = d;
  // A device cannot come back before the multiplexer has said it left.
  if (auto held = held_attaches_.find(d->spec.udid); held != held_attaches_.end()) held->second.push_back(attached_event(*d));
  else broadcast(attached_event(*d));
  return d->id;
}

void FakeMux::detach(std::uint32_t id, std::chrono::milliseconds event_delay) {
  auto it = devices_.find(id);
  if (it == devices_.end()) return;
  it->second->attached = false;
  for (auto& c : it->second->connections)
    if (auto s = c.lock()) s->close();
  const std::string udid = it->second->spec.udid;
  left_[udid] = it->second;
  devices_.erase(it);
  plist::Dict event;
  event.set("DeviceID", plist::Value::uint(id));
  event.set("MessageType", "Detached");
  if (event_delay.count() == 0) {
    broadcast(event);
    return;
  }
  held_attaches_.try_emplace(udid);
  ++pending_detaches_[udid];
  asio::co_spawn(ex_, [this, alive = alive_, event, event_delay, udid]() -> awaitable<void> {
    asio::steady_timer t(ex_, event_delay);
    co_await t.async_wait(async::as_result);
    if (!*alive) co_return;
    broadcast(event);
    if (--pending_detaches_[udid] > 0) co_return;
    pending_detaches_.erase(udid);
    auto held = held_attaches_.extract(udid);
    for (const auto& e : held.mapped()) broadcast(e);
  }, asio::detached);
}

void FakeMux::restart(const std::set<std::string>& without) {
  for (auto& l : listeners_) l->stream->close();
  listeners_.clear();
  for (auto it = devices_.begin(); it != devices_.end();) {
    for (auto& c : it->second->connections)
      if (auto s = c.lock()) s->close();
    it->second->connections.clear();
    if (without.count(it->second->spec.udid)) {
      it->second->attached = false;
      it = devices_.erase(it);
    } else {
      ++it;
    }
  }
}

FakeMux::Device* FakeMux::find(const std::string& udid) const {
  for (const auto& [id, d] : devices_)
    if (d->spec.udid == udid) return d.get();
  return nullptr;
}

void FakeMux::forget_hosts(const std::string& udid) {
  if (Device* d = find(udid)) d->hosts.clear();
}

void FakeMux::set_pairing(const std::string& udid, PairScript script) {
  if (Device* d = find(udid)) {
    d->spec.pairing = script;
    d->dialog_since.reset();
  }
}

void FakeMux::set_inspector(const std::string& udid, InspectorScript script) {
  if (Device* d = find(udid)) d->spec.inspector = std::move(script);
}

void FakeMux::set_mux_fault(std::string type, std::optional<Fault> f, int times) {
  if (times > 0) mux_fault_times_[type] = times; else mux_fault_times_.erase(type);
  if (f) mux_faults_[type] = *f; else mux_faults_.erase(type);
}

void FakeMux::set_lockdown_fault(std::string request, std::optional<Fault> f) {
  if (f) lockdown_faults_[request] = *f; else lockdown_faults_.erase(request);
}

void FakeMux::set_mux_delay(std::string type, std::chrono::milliseconds delay) {
  if (delay.count() > 0) mux_delays_[type] = delay; else mux_delays_.erase(type);
}

void FakeMux::set_lockdown_delay(std::string request, std::chrono::milliseconds delay) {
  if (delay.count() > 0) lockdown_delays_[request] = delay; else lockdown_delays_.erase(request);
}

awaitable<void> FakeMux::delay_answer(const std::map<std::string, std::chrono::milliseconds>& delays,
                                      const std::string& request) {
  auto it = delays.find(request);
  if (it == delays.end()) co_return;
  asio::steady_timer t(ex_, it->second);
  co_await t.async_wait(async::as_result);
}

std::optional<Bytes> FakeMux::pair_record(const std::string& udid) const {
  auto it = records_.find(udid);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

bool FakeMux::trusts(const std::string& udid, const std::string& host_id) const {
  Device* d = find(udid);
  return d && d->hosts.count(host_id);
}

void FakeMux::trust(const std::string& udid, const std::string& host_id, std::string host_cert, std::string device_cert,
                    std::string root_cert) {
  if (Device* d = find(udid)) d->hosts[host_id] = Host{std::move(host_cert), std::move(device_cert), std::move(root_cert)};
}

Bytes FakeMux::make_trusted_record(const std::string& udid) {
  Device* d = find(udid);
  if (!d) return {};
  devcert::Key root_key = devcert::generate_rsa(2048);
  devcert::Key host_key = devcert::generate_rsa(2048);
  devcert::Cert root = devcert::issue({root_key.get(), nullptr, root_key.get(), true, 1});
  devcert::Cert host = devcert::issue({host_key.get(), root.get(), root_key.get(), false, 2});
  devcert::Cert dev = devcert::issue({d->key.get(), root.get(), root_key.get(), false, 3});
  std::string host_id = "SEEDED-" + std::to_string(d->id) + "-" + std::to_string(d->hosts.size());
  auto data = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  plist::Dict r;
  r.set("DeviceCertificate", data(devcert::cert_pem(dev.get())));
  r.set("HostCertificate", data(devcert::cert_pem(host.get())));
  r.set("HostID", host_id);
  r.set("HostPrivateKey", data(devcert::private_key_pem(host_key.get())));
  r.set("RootCertificate", data(devcert::cert_pem(root.get())));
  r.set("RootPrivateKey", data(devcert::private_key_pem(root_key.get())));
  r.set("SystemBUID", options_.buid);
  trust(udid, host_id, devcert::cert_pem(host.get()), devcert::cert_pem(dev.get()), devcert::cert_pem(root.get()));
  Bytes bytes = plist::write_xml(r);
  records_[udid] = bytes;
  return bytes;
}

int FakeMux::open_services(const std::string& udid) const {
  auto it = open_services_.find(udid);
  return it == open_services_.end() ? 0 : it->second;
}

int FakeMux::count(const std::string& request) const {
  int n = 0;
  for (const auto& l : log_) n += l == request;
  return n;
}

void FakeMux::note(std::string what) { log_.push_back(std::move(what)); }

void FakeMux::broadcast(const plist::Dict& event) {
  for (auto& l : listeners_) enqueue(l, event);
}

// One writer per listener, so that events never interleave on its connection.
void FakeMux::enqueue(const std::shared_ptr<Listener>& l, const plist::Dict& event) {
  if (l->gone) return;
  l->queue.push_back(mux_bytes(0, plist::write_xml(event)));
  if (l->writing) return;
  l->writing = true;
  asio::co_spawn(ex_, [l]() -> awaitable<void> {
    while (!l->queue.empty()) {
      Bytes b = std::move(l->queue.front());
      l->queue.pop_front();
      bool ok = co_await write_bytes(*l->stream, b);
      if (!ok) {
        l->gone = true;
        break;
      }
    }
    l->writing = false;
  }, asio::detached);
}

}  // namespace kelvo::fake
