#include "device/lockdown.h"

#include <openssl/err.h>

#include "devcert/x509.h"
#include "device/reply.h"
#include "transport/tls_stream.h"

namespace kelvo::device {
namespace {

using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

DeviceError lockdown_error(std::string_view request, std::string_view code) {
  return {DeviceError::Kind::Lockdown, "lockdown " + std::string(request) + ": " + std::string(code), std::string(code)};
}

Result<CtxPtr> client_context(const PairRecord& record) {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return io_error("TLS: cannot create a context");
  devcert::Cert cert = devcert::read_cert(record.host_certificate);
  devcert::Key key = devcert::read_private_key(record.host_private_key);
  if (!cert || !key) return protocol_error("TLS: the pair record's host certificate or key does not parse");
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return protocol_error("TLS: the pair record's host certificate and key do not match");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  return ctx;
}

awaitable<Result<StreamPtr>> handshake(std::shared_ptr<transport::TlsStream> tls) {
  auto ec = co_await tls->handshake(transport::TlsStream::Role::client);
  if (ec) co_return stream_error(ec, "TLS handshake");
  co_return StreamPtr(std::move(tls));
}

}  // namespace

awaitable<Result<StreamPtr>> upgrade_to_tls(StreamPtr lower, const PairRecord& record, Limits limits) {
  auto ctx = client_context(record);
  if (!ctx) co_return ctx.error();
  auto tls = std::make_shared<transport::TlsStream>(std::move(lower), ctx.value().get());
  auto r = co_await within(limits.tls, "TLS handshake", handshake(std::move(tls)));
  co_return r;
}

LockdownClient::LockdownClient(StreamPtr stream, std::string label, Limits limits)
    : stream_(std::move(stream)), label_(std::move(label)), limits_(limits) {}

awaitable<Result<plist::Dict>> LockdownClient::exchange(plist::Dict body) {
  auto w = co_await write_all(*stream_, encode_lockdown(body));
  if (!w) co_return w.error();
  auto r = co_await read_lockdown(*stream_);
  co_return r;
}

awaitable<Result<plist::Dict>> LockdownClient::request(plist::Dict body, Duration limit) {
  std::string name(reply_text(body, "Request").value_or("request"));
  if (broken_) co_return io_error("lockdown " + name + ": connection unusable after an earlier failure");
  body.set("Label", label_);
  auto r = co_await within(limit, "lockdown " + name, exchange(std::move(body)));
  if (!r) {
    broken_ = true;  // the stream may be out of step with the peer
    co_return r.error();
  }
  if (auto code = reply_text(r.value(), "Error")) co_return lockdown_error(name, *code);
  co_return r;
}

awaitable<Result<std::string>> LockdownClient::query_type() {
  plist::Dict req;
  req.set("Request", "QueryType");
  auto reply = co_await request(std::move(req), limits_.request);
  if (!reply) co_return reply.error();
  auto type = reply_text(reply.value(), "Type");
  if (!type) co_return protocol_error("lockdown QueryType reply without a Type string");
  co_return std::string(*type);
}

awaitable<Result<plist::Value>> LockdownClient::get_value(std::string key, std::string domain) {
  plist::Dict req;
  if (!domain.empty()) req.set("Domain", std::move(domain));
  req.set("Key", key);
  req.set("Request", "GetValue");
  auto reply = co_await request(std::move(req), limits_.request);
  if (!reply) co_return reply.error();
  auto value = reply.value().take("Value");
  if (!value) co_return protocol_error("lockdown GetValue " + key + ": reply without a Value");
  co_return std::move(*value);
}

awaitable<Result<Bytes>> LockdownClient::pair(const PairRecord& record, std::string host_name, Duration limit) {
  plist::Dict options;
  options.set("ExtendedPairingErrors", true);
  options.set("HostName", std::move(host_name));
  plist::Dict req;
  req.set("PairRecord", pair_request_record(record));
  req.set("PairingOptions", std::move(options));
  req.set("ProtocolVersion", "2");
  req.set("Request", "Pair");
  auto reply = co_await request(std::move(req), limit);
  if (!reply) co_return reply.error();
  const plist::Value* bag = reply.value().find("EscrowBag");
  if (!bag || !bag->as_data()) co_return protocol_error("lockdown Pair reply without an EscrowBag");
  co_return *bag->as_data();
}

awaitable<Result<void>> LockdownClient::start_session(const PairRecord& record) {
  plist::Dict req;
  req.set("HostID", record.host_id);
  req.set("Request", "StartSession");
  req.set("SystemBUID", record.system_buid);
  auto reply = co_await request(std::move(req), limits_.request);
  if (!reply) co_return reply.error();
  auto id = reply_text(reply.value(), "SessionID");
  if (!id || id->empty()) co_return protocol_error("lockdown StartSession reply without a SessionID");
  session_id_ = std::string(*id);
  if (reply_bool(reply.value(), "EnableSessionSSL").value_or(false)) {
    auto tls = co_await upgrade_to_tls(stream_, record, limits_);
    if (!tls) {
      broken_ = true;
      co_return tls.error();
    }
    stream_ = std::move(tls.value());
  }
  co_return Result<void>();
}

awaitable<Result<ServiceInfo>> LockdownClient::start_service(std::string name) {
  plist::Dict req;
  req.set("Request", "StartService");
  req.set("Service", name);
  auto reply = co_await request(std::move(req), limits_.request);
  if (!reply) co_return reply.error();
  auto port = reply_uint(reply.value(), "Port");
  if (!port || *port == 0 || *port > 65535) co_return protocol_error("lockdown StartService " + name + ": reply without a valid Port");
  co_return ServiceInfo{static_cast<std::uint16_t>(*port), reply_bool(reply.value(), "EnableServiceSSL").value_or(false)};
}

}  // namespace kelvo::device
