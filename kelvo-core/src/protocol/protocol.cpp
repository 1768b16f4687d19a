#include "protocol/protocol.h"

#include <charconv>
#include <cstring>
#include <set>

#include "protocol/json_text.h"

namespace kelvo::protocol {
namespace {

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// Writes one JSON object straight into the line buffer, keys in call order.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }

  // Keys are this file's own short names, none of which needs an escape: the separator and
  // the quoted key go in with one write (an object is written for every flow).
  ObjectWriter& key(std::string_view k) {
    const std::size_t at = out_.size();
    out_.resize(at + k.size() + (first_ ? 3 : 4));
    char* p = out_.data() + at;
    if (!first_) *p++ = ',';
    first_ = false;
    *p++ = '"';
    std::memcpy(p, k.data(), k.size());
    p += k.size();
    p[0] = '"';
    p[1] = ':';
    return *this;
  }
  void num(std::uint64_t v) { append_u64(out_, v); }
  void text(std::string_view s) { append_json_string(out_, s); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void null() { out_ += "null"; }
  void opt_text(const std::optional<std::string>& s) { s ? text(*s) : null(); }
  void opt_num(const std::optional<std::uint64_t>& v) { v ? num(*v) : null(); }

  ObjectWriter& field(std::string_view k, std::uint64_t v) { return key(k), num(v), *this; }
  ObjectWriter& field(std::string_view k, std::string_view v) { return key(k), text(v), *this; }
  ObjectWriter& field(std::string_view k, const std::string& v) { return key(k), text(v), *this; }
  ObjectWriter& field(std::string_view k, const std::optional<std::string>& v) {
    return key(k), opt_text(v), *this;
  }

  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

std::string start_notify(std::string_view method) {
  std::string out;
  out.reserve(512);  // a flow's notification is 300 bytes or so: one allocation, not three
  out += "{\"method\":";
  append_json_string(out, method);
  out += ",\"params\":";
  return out;
}

// One notification line whose params are an object written by `fill`.
template <class Fill>
std::string notify_object(std::string_view method, Fill fill) {
  auto out = start_notify(method);
  {
    ObjectWriter w(out);
    fill(w, out);
  }
  out.push_back('}');
  return out;
}

std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + dump(v) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + dump(v) + "`";
    case nlohmann::json::value_t::string: return "string " + dump(v);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

async::TextResult<RpcRequest> parse_request(std::string_view line) {
  // Top-level keys are counted while parsing, since the parsed object keeps only the last
  // of a repeated key.
  std::set<std::string> seen;
  std::string duplicate;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    if (ev == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if ((k == "id" || k == "method" || k == "params") && !seen.insert(k).second && duplicate.empty())
        duplicate = k;
    }
    return true;
  };
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(line.begin(), line.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    return std::string(e.what());
  }
  if (!duplicate.empty()) {
    return "duplicate field `" + duplicate + "`";
  }
  if (!v.is_object()) {
    return "invalid type: " + describe(v) + ", expected struct RpcRequest";
  }
  auto id = v.find("id");
  if (id == v.end()) {
    return "missing field `id`";
  }
  if (!id->is_number_unsigned()) {
    return "invalid type: " + describe(*id) + ", expected u64";
  }
  auto method = v.find("method");
  if (method == v.end()) {
    return "missing field `method`";
  }
  if (!method->is_string()) {
    return "invalid type: " + describe(*method) + ", expected a string";
  }
  RpcRequest req;
  req.id = id->get<std::uint64_t>();
  req.method = method->get<std::string>();
  if (auto p = v.find("params"); p != v.end()) req.params = std::move(*p);
  return req;
}

std::string ok(std::uint64_t id, const nlohmann::json& result) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  append_u64(out, id);
  out += ",\"result\":";
  append_json(out, result);
  out.push_back('}');
  return out;
}

std::string ok_text(std::uint64_t id, std::string&& result_text) {
  std::string head = "{\"id\":";
  append_u64(head, id);
  head += ",\"result\":";
  result_text.insert(0, head);
  result_text.push_back('}');
  return std::move(result_text);
}

std::string err(std::uint64_t id, std::string_view code, std::string_view message) {
  std::string out;
  out.reserve(128);
  out += "{\"id\":";
  append_u64(out, id);
  out += ",\"error\":{\"code\":";
  append_json_string(out, code);
  out += ",\"message\":";
  append_json_string(out, message);
  out += "}}";
  return out;
}

std::string notify(std::string_view method, const nlohmann::json& params) {
  auto out = start_notify(method);
  append_json(out, params);
  out.push_back('}');
  return out;
}

void append_object(std::string& out, const FlowError& e) {
  ObjectWriter w(out);
  w.field("code", e.code).field("message", e.message);
}

void append_object(std::string& out, const BreakpointSnapshot& s) {
  ObjectWriter w(out);
  w.field("method", s.method).field("url", s.url);
  w.key("headers");
  out.push_back('[');
  for (std::size_t i = 0; i < s.headers.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_json_string(out, s.headers[i].first);
    out.push_back(',');
    append_json_string(out, s.headers[i].second);
    out.push_back(']');
  }
  out.push_back(']');
  w.field("bodyB64", s.body_b64);
  w.key("status");
  s.status ? w.num(*s.status) : w.null();
}

std::string notify(std::string_view method, const FlowMetaUpdated& p) {
  return notify_object(method, [&](ObjectWriter& w, std::string& out) {
    w.field("flowId", p.flow_id).field("method", p.method).field("scheme", p.scheme);
    w.field("host", p.host).field("path", p.path);
  });
}

std::string notify(std::string_view method, const BreakpointHit& p) {
  return notify_object(method, [&](ObjectWriter& w, std::string& out) {
    w.field("token", p.token).field("flowId", p.flow_id).field("side", p.side);
    w.key("snapshot");
    append_object(out, p.snapshot);
    w.key("bodyTruncated"), w.boolean(p.body_truncated);
  });
}

std::string notify(std::string_view method, const ConsoleGap& p) {
  return notify_object(method, [&](ObjectWriter& w, std::string& out) {
    w.field("lostBatches", p.lost_batches);
  });
}

}  // namespace kelvo::protocol
