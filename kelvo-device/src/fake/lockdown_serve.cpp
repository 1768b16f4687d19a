// The fake device's lockdown on one connection: QueryType, GetValue, Pair as scripted,
// ValidatePair, StartSession with TLS, StartService, StopSession.
#include <openssl/rand.h>

#include "fake/fake_device.h"
#include "fake/fake_state.h"
#include "fake/fake_tls.h"
#include "fake/fake_wire.h"

namespace kelvo::fake {
namespace {

using Clock = std::chrono::steady_clock;

std::string field_text(const plist::Dict& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  if (!v) return {};
  if (auto* s = v->as_string()) return *s;
  if (auto* b = v->as_data()) return std::string(b->begin(), b->end());
  return {};
}

plist::Dict error_reply(const std::string& request, const char* code) {
  plist::Dict d;
  d.set("Error", code);
  d.set("Request", request);
  return d;
}

Bytes data_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

awaitable<void> FakeMux::serve_lockdown(StreamPtr stream, std::shared_ptr<Device> device) {
  auto alive = alive_;
  std::optional<Host> session_host;
  for (;;) {
    auto req = co_await read_plist_frame(*stream);
    if (!req || !*alive || !device->attached) co_return;
    std::string request = field_text(*req, "Request");
    note("lockdown:" + request);
    plist::Dict reply;
    reply.set("Request", request);
    bool start_tls = false;
    bool end_session = false;

    if (request == "QueryType") {
      reply.set("Type", "com.apple.mobile.lockdown");
    } else if (request == "GetValue") {
      std::string key = field_text(*req, "Key");
      plist::Dict all;
      all.set("DeviceName", device->spec.name);
      all.set("DevicePublicKey", data_of(devcert::rsa_public_key_pem(device->key.get())));
      all.set("ProductType", "iPhone15,2");
      all.set("ProductVersion", "17.4");
      all.set("UniqueDeviceID", device->spec.udid);
      if (key.empty()) {
        reply.set("Value", all);
      } else if (const plist::Value* v = all.find(key)) {
        reply.set("Key", key);
        reply.set("Value", *v);
      } else {
        reply = error_reply(request, "MissingValue");
      }
    } else if (request == "Pair") {
      const plist::Value* rec = req->find("PairRecord");
      const plist::Dict* pr = rec ? rec->as_dict() : nullptr;
      if (const plist::Value* o = req->find("PairingOptions"); o && o->as_dict())
        note("pair-host:" + field_text(*o->as_dict(), "HostName"));
      std::string host_id = pr ? field_text(*pr, "HostID") : std::string();
      devcert::Cert dev_cert = pr ? devcert::read_cert(field_text(*pr, "DeviceCertificate")) : nullptr;
      devcert::Cert host_cert = pr ? devcert::read_cert(field_text(*pr, "HostCertificate")) : nullptr;
      if (!pr || host_id.empty() || !dev_cert || !host_cert || field_text(*pr, "SystemBUID").empty() ||
          !devcert::cert_matches_key(dev_cert.get(), device->key.get())) {
        reply = error_reply(request, "InvalidPairRecord");
      } else {
        PairScript script = device->spec.pairing;
        bool pending = false;
        if (script == PairScript::Pending || script == PairScript::PendingThenDeny) {
          if (!device->dialog_since) device->dialog_since = Clock::now();
          pending = Clock::now() - *device->dialog_since < device->spec.pending_for;
          if (!pending) script = script == PairScript::Pending ? PairScript::Accept : PairScript::Deny;
        }
        if (pending) {
          reply = error_reply(request, "PairingDialogResponsePending");
        } else if (script == PairScript::Silent) {
          co_await drain(*stream);
          co_return;
        } else if (script == PairScript::Deny) {
          reply = error_reply(request, "UserDeniedPairing");
        } else if (script == PairScript::PasswordProtected) {
          reply = error_reply(request, "PasswordProtected");
        } else {
          device->dialog_since.reset();
          device->hosts[host_id] =
              Host{field_text(*pr, "HostCertificate"), field_text(*pr, "DeviceCertificate"), field_text(*pr, "RootCertificate")};
          Bytes bag(32);
          RAND_bytes(bag.data(), static_cast<int>(bag.size()));
          reply.set("EscrowBag", std::move(bag));
        }
      }
    } else if (request == "ValidatePair") {
      const plist::Value* rec = req->find("PairRecord");
      std::string host_id = rec && rec->as_dict() ? field_text(*rec->as_dict(), "HostID") : std::string();
      if (!device->hosts.count(host_id)) reply = error_reply(request, "InvalidHostID");
    } else if (request == "StartSession") {
      auto host = device->hosts.find(field_text(*req, "HostID"));
      if (host == device->hosts.end()) {
        reply = error_reply(request, "InvalidHostID");
      } else {
        reply.set("EnableSessionSSL", device->spec.session_tls);
        reply.set("SessionID", "SESSION-" + std::to_string(device->id));
        session_host = host->second;
        start_tls = device->spec.session_tls;
      }
    } else if (request == "StartService") {
      std::string name = field_text(*req, "Service");
      if (!session_host) {
        reply = error_reply(request, "SessionInactive");
      } else if (name != "com.apple.webinspector") {
        reply = error_reply(request, "InvalidService");
      } else {
        std::uint16_t port = next_port_++;
        device->services[port] = Device::Service{name, *session_host};
        reply.set("EnableServiceSSL", device->spec.service_tls);
        reply.set("Port", plist::Value::uint(port));
        reply.set("Service", name);
      }
    } else if (request == "StopSession") {
      end_session = true;
    } else if (request == "Goodbye") {
      co_await write_plist_frame(*stream, reply);
      co_return;
    } else {
      reply = error_reply(request, "InvalidRequest");
    }

    co_await delay_answer(lockdown_delays_, request);
    if (!*alive || !device->attached) co_return;
    if (auto f = lockdown_faults_.find(request); f != lockdown_faults_.end()) {
      bool done = co_await send_fault(*stream, f->second, false, 0, reply);
      if (done) co_return;
      continue;
    }
    bool ok = co_await write_plist_frame(*stream, reply);
    if (!ok) co_return;
    if (start_tls) {
      StreamPtr tls = co_await serve_tls(stream, *device, *session_host);
      if (!tls) co_return;
      stream = std::move(tls);
    }
    if (end_session) co_return;  // the host drops TLS and closes; nothing more to serve
  }
}

}  // namespace kelvo::fake
