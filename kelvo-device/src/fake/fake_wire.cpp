#include "fake/fake_wire.h"

#include "wir/plist_io.h"

namespace kelvo::fake {
namespace {

awaitable<bool> read_n(transport::Stream& s, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto [ec, k] = co_await s.read_some(async::asio::buffer(p + got, n - got));
    if (ec) co_return false;
    got += k;
  }
  co_return true;
}

std::uint32_t le(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24; }

std::optional<plist::Dict> as_dict(const Bytes& payload) {
  auto r = plist::read_any(payload);
  if (!r || !r->as_dict()) return std::nullopt;
  return std::move(*r->as_dict());
}

}  // namespace

awaitable<std::optional<MuxFrame>> read_mux(transport::Stream& s) {
  std::uint8_t h[16];
  bool got = co_await read_n(s, h, 16);
  if (!got) co_return std::nullopt;
  std::uint32_t total = le(h);
  if (total < 16 || total - 16 > kFrameLimit) co_return std::nullopt;
  Bytes payload(total - 16);
  bool body = co_await read_n(s, payload.data(), payload.size());
  if (!body) co_return std::nullopt;
  auto d = as_dict(payload);
  if (!d) co_return std::nullopt;
  co_return MuxFrame{le(h + 12), le(h + 4), le(h + 8), std::move(*d)};
}

Bytes mux_bytes(std::uint32_t tag, const Bytes& payload) {
  Bytes out;
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(16 + payload.size()));
  put(1);
  put(8);
  put(tag);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

awaitable<bool> write_mux(transport::Stream& s, std::uint32_t tag, const plist::Dict& body) {
  Bytes b = mux_bytes(tag, plist::write_xml(body));
  bool ok = co_await write_bytes(s, b);
  co_return ok;
}

awaitable<std::optional<plist::Dict>> read_plist_frame(transport::Stream& s) {
  std::uint8_t h[4];
  bool got = co_await read_n(s, h, 4);
  if (!got) co_return std::nullopt;
  std::uint32_t n = std::uint32_t{h[0]} << 24 | h[1] << 16 | h[2] << 8 | h[3];
  if (n > kFrameLimit) co_return std::nullopt;
  Bytes payload(n);
  bool body = co_await read_n(s, payload.data(), n);
  if (!body) co_return std::nullopt;
  co_return as_dict(payload);
}

Bytes be_frame(const Bytes& payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

awaitable<bool> write_plist_frame(transport::Stream& s, const plist::Dict& body, bool binary) {
  Bytes b = be_frame(binary ? plist::write_binary(body) : plist::write_xml(body));
  bool ok = co_await write_bytes(s, b);
  co_return ok;
}

awaitable<bool> write_bytes(transport::Stream& s, const Bytes& b) {
  auto ec = co_await s.write(async::asio::buffer(b));
  co_return !ec;
}

awaitable<void> drain(transport::Stream& s) {
  std::uint8_t sink[4096];
  for (;;) {
    auto [ec, n] = co_await s.read_some(async::asio::buffer(sink));
    if (ec) co_return;
  }
}

}  // namespace kelvo::fake
