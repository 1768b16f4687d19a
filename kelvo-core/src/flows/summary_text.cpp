// A summary written straight as JSON text, byte for byte what dumping its generic value gives.
#include <charconv>
#include <cstring>

#include "flows/summary.h"
#include "protocol/json_text.h"
#include "text/utf8.h"

namespace kelvo::flows {
namespace {

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  // One append per key: a listing writes nineteen of them per flow.
  void key(std::string_view k) {
    char buf[64];
    const char lead = first_ ? '{' : ',';
    first_ = false;
    if (k.size() + 4 > sizeof buf) {
      out_.push_back(lead);
      out_.push_back('"');
      out_.append(k);
      out_ += "\":";
      return;
    }
    buf[0] = lead;
    buf[1] = '"';
    std::memcpy(buf + 2, k.data(), k.size());
    buf[k.size() + 2] = '"';
    buf[k.size() + 3] = ':';
    out_.append(buf, k.size() + 4);
  }
  void end() { out_ += first_ ? "{}" : "}"; }

  void num(std::uint64_t v) {
    char buf[24];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, p);
  }
  void text(std::string_view s) {
    bool plain = true;  // nothing to escape: the common case, copied in one piece
    bool ascii = true;
    for (char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      plain = plain && c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
      ascii = ascii && c < 0x80;
    }
    if (plain) {
      out_.push_back('"');
      out_.append(s);
      out_.push_back('"');
      return;
    }
    // Invalid UTF-8 is rare; its replacement characters follow the generic writer's rules, which
    // differ from the line writer's, so that writer does it.
    if (ascii || kelvo::text::is_valid_utf8(s)) {
      protocol::append_json_string(out_, s);
    } else {
      protocol::append_json(out_, nlohmann::json(s));
    }
  }
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }

  template <class T>
  void opt_num(const std::optional<T>& v) { v ? num(*v) : null(); }
  void opt_text(const std::optional<std::string>& v) { v ? text(*v) : null(); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void FlowSummary::append_json(std::string& out) const {
  TextWriter w(out);
  w.key("clientAddr"), w.text(client_addr);
  w.key("completed"), w.boolean(completed);
  w.key("contentType"), w.opt_text(content_type);
  w.key("decodedEncoding"), w.opt_text(decoded_encoding);
  w.key("decodedRespBytes"), w.opt_num(decoded_resp_bytes);
  w.key("durationMs"), w.opt_num(duration_ms);
  w.key("encodedRespBytes"), w.opt_num(encoded_resp_bytes);
  w.key("error");
  if (error) {
    TextWriter e(out);
    e.key("code"), e.text(error->code);
    e.key("message"), e.text(error->message);
    e.end();
  } else {
    w.null();
  }
  w.key("flowId"), w.num(flow_id);
  w.key("host"), w.text(host);
  w.key("mappingId"), w.opt_text(mapping_id);
  w.key("method"), w.text(method);
  w.key("path"), w.text(path);
  w.key("respSize"), w.num(resp_size);
  w.key("scheme"), w.text(scheme);
  w.key("secFetchDest"), w.opt_text(sec_fetch_dest);
  w.key("seq"), w.num(seq);
  w.key("status"), w.opt_num(status);
  w.key("ts"), w.num(ts);
  w.end();
}

}  // namespace kelvo::flows
