#include "proxy/upstream_error.h"

#include <string>


namespace kelvo::proxy {

protocol::FlowError classify_io(const std::error_code& code, std::string_view text) {
  const std::string t(text);
  if (code == std::errc::timed_out) return {"upstream_timeout", "连接上游超时: " + t};
  if (code == std::errc::connection_refused) return {"upstream_unreachable", "目标服务未启动或端口不通: " + t};
  return {"upstream_error", "上游连接失败: " + t};
}

namespace {
bool has(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }
protocol::FlowError tls_failure(const std::string& text) { return {"upstream_tls", "上游 TLS 握手失败: " + text}; }
}  // namespace

// A cause whose kind the client set is judged by that kind: only TLS failures and refused
// certificates are read for words, so a host name in a lookup or connect text never counts.
// Causes without a kind (from elsewhere) keep the word rules.
protocol::FlowError classify_legacy(const intercept::Error& err) {
  using Kind = intercept::ErrorKind;
  for (const intercept::Error* c = err.cause(); c; c = c->cause()) {
    const std::string text = c->to_string();
    switch (c->kind()) {
      case Kind::certificate_refused:
        if (has(text, "pin mismatch")) return {"pin_mismatch", "上游证书与 pin 不符，可重新抓取或降级"};
        return tls_failure(text);
      case Kind::tls:
        return tls_failure(text);
      case Kind::unknown:
        if (has(text, "pin mismatch")) return {"pin_mismatch", "上游证书与 pin 不符，可重新抓取或降级"};
        if (has(text, "certificate") || has(text, "Tls") || has(text, "tls")) return tls_failure(text);
        break;
      default:
        break;
    }
    if (c->io_code()) return classify_io(*c->io_code(), c->message());
  }
  return {"upstream_error", err.to_string()};
}

intercept::Response bad_gateway(const protocol::FlowError& error) {
  intercept::Response r;
  r.status = 502;
  r.headers.append("content-type", "text/plain; charset=utf-8");
  r.body = intercept::Body::full("kelvo: " + error.message + " (" + error.code + ")");
  return r;
}

}  // namespace kelvo::proxy
