// The fake multiplexer's side of one client connection.
#include "fake/fake_device.h"
#include "fake/fake_state.h"
#include "fake/fake_wire.h"

namespace kelvo::fake {
namespace {

constexpr std::uint16_t kLockdownPort = 62078;

plist::Dict result(std::uint64_t number) {
  plist::Dict d;
  d.set("MessageType", "Result");
  d.set("Number", plist::Value::uint(number));
  return d;
}

std::string string_field(const plist::Dict& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v && v->as_string() ? *v->as_string() : std::string();
}

}  // namespace

awaitable<void> FakeMux::serve_mux(StreamPtr stream) {
  auto alive = alive_;
  for (;;) {
    auto frame = co_await read_mux(*stream);
    if (!frame || !*alive) co_return;
    const plist::Dict& req = frame->body;
    std::string type = string_field(req, "MessageType");
    note(type);
    plist::Dict reply;
    bool become_listener = false;
    std::shared_ptr<Device> connect_to;
    std::uint16_t service_port = 0;

    if (type == "ListDevices") {
      plist::Array list;
      for (const auto& [id, d] : devices_) list.push_back(attached_event(*d));
      reply.set("DeviceList", std::move(list));
    } else if (type == "Listen") {
      reply = result(0);
      become_listener = true;
    } else if (type == "ReadBUID") {
      reply.set("BUID", options_.buid);
    } else if (type == "ReadPairRecord") {
      auto it = records_.find(string_field(req, "PairRecordID"));
      if (it == records_.end()) reply = result(2);
      else reply.set("PairRecordData", it->second);
    } else if (type == "SavePairRecord") {
      const plist::Value* data = req.find("PairRecordData");
      std::string udid = string_field(req, "PairRecordID");
      if (udid.empty() || !data || !data->as_data()) {
        reply = result(1);
      } else {
        records_[udid] = *data->as_data();
        reply = result(0);
        if (Device* d = find(udid)) {
          plist::Dict event;
          event.set("DeviceID", plist::Value::uint(d->id));
          event.set("MessageType", "Paired");
          broadcast(event);
        }
      }
    } else if (type == "DeletePairRecord") {
      reply = result(records_.erase(string_field(req, "PairRecordID")) ? 0 : 2);
    } else if (type == "Connect") {
      const plist::Value* id = req.find("DeviceID");
      const plist::Value* port = req.find("PortNumber");
      auto it = id && id->as_integer() ? devices_.find(static_cast<std::uint32_t>(id->as_integer()->bits)) : devices_.end();
      if (it == devices_.end() || !port || !port->as_integer()) {
        reply = result(2);
      } else {
        auto p = static_cast<std::uint16_t>(port->as_integer()->bits);
        p = static_cast<std::uint16_t>((p >> 8) | (p << 8));  // sent in network order
        if (p == kLockdownPort) {
          connect_to = it->second;
        } else if (auto s = it->second->services.find(p); s != it->second->services.end()) {
          connect_to = it->second;
          service_port = p;
        }
        reply = result(connect_to ? 0 : 3);
      }
    } else {
      reply = result(1);
    }

    co_await delay_answer(mux_delays_, type);
    if (!*alive) co_return;
    if (auto f = mux_faults_.find(type); f != mux_faults_.end()) {
      const Fault fault = f->second;
      if (auto t = mux_fault_times_.find(type); t != mux_fault_times_.end() && --t->second == 0) {
        mux_fault_times_.erase(t);
        mux_faults_.erase(f);
      }
      bool done = co_await send_fault(*stream, fault, true, frame->tag, reply);
      if (done) co_return;
      continue;
    }
    bool ok = co_await write_mux(*stream, frame->tag, reply);
    if (!ok) co_return;
    if (become_listener) {
      auto l = std::make_shared<Listener>();
      l->stream = stream;
      listeners_.push_back(l);
      for (const auto& [id, d] : devices_) enqueue(l, attached_event(*d));
      co_await drain(*stream);  // a listener sends nothing more
      l->gone = true;
      co_return;
    }
    if (connect_to) {
      connect_to->connections.push_back(stream);
      if (service_port == 0) co_await serve_lockdown(stream, connect_to);
      else co_await serve_service(stream, connect_to, service_port);
      co_return;
    }
  }
}

plist::Dict attached_event(const FakeMux::Device& d) {
  plist::Dict props;
  props.set("ConnectionType", d.spec.connection);
  props.set("DeviceID", plist::Value::uint(d.id));
  props.set("LocationID", plist::Value::uint(0));
  props.set("ProductID", plist::Value::uint(0x12a8));
  props.set("SerialNumber", d.spec.udid);
  plist::Dict e;
  e.set("DeviceID", plist::Value::uint(d.id));
  e.set("MessageType", "Attached");
  e.set("Properties", std::move(props));
  return e;
}

}  // namespace kelvo::fake
