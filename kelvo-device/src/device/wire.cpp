#include "device/wire.h"

namespace kelvo::device {
namespace {

// The end of the connection after a header is the end inside a message.
DeviceError inside_message(DeviceError e) {
  if (e.kind() != DeviceError::Kind::Closed) return e;
  return io_error("read: connection closed inside a message");
}

}  // namespace

DeviceError stream_error(const async::error_code& ec, std::string_view what) {
  if (ec == asio::error::operation_aborted) return {DeviceError::Kind::Cancelled, std::string(what) + ": cancelled"};
  if (ec == asio::error::eof) return {DeviceError::Kind::Closed, std::string(what) + ": connection closed"};
  return io_error(std::string(what) + ": " + ec.message());
}

awaitable<Result<void>> read_exact(transport::Stream& s, std::size_t n, Bytes& out) {
  std::size_t start = out.size();
  out.resize(start + n);
  std::size_t got = 0;
  while (got < n) {
    auto [ec, k] = co_await s.read_some(asio::buffer(out.data() + start + got, n - got));
    if (ec && got > 0 && ec == asio::error::eof) co_return io_error("read: connection closed inside a message");
    if (ec) co_return stream_error(ec, "read");
    got += k;
  }
  co_return Result<void>();
}

awaitable<Result<void>> write_all(transport::Stream& s, const Bytes& bytes) {
  auto ec = co_await s.write(asio::buffer(bytes));
  if (ec) co_return stream_error(ec, "write");
  co_return Result<void>();
}

awaitable<Result<UsbmuxMessage>> read_usbmux(transport::Stream& s) {
  UsbmuxDecoder decoder;
  Bytes buf;
  auto header = co_await read_exact(s, kUsbmuxHeader, buf);
  if (!header) co_return header.error();
  decoder.extend(buf);
  auto checked = decoder.next();  // refuses a bad header before its payload is read
  if (!checked) co_return checked.error();
  std::size_t total = std::size_t{buf[0]} | std::size_t{buf[1]} << 8 | std::size_t{buf[2]} << 16 |
                      std::size_t{buf[3]} << 24;
  buf.clear();
  auto payload = co_await read_exact(s, total - kUsbmuxHeader, buf);
  if (!payload) co_return inside_message(payload.error());
  decoder.extend(buf);
  auto m = decoder.next();
  if (!m) co_return m.error();
  if (!m.value()) co_return protocol_error("usbmuxd frame incomplete");
  co_return std::move(*m.value());
}

awaitable<Result<plist::Dict>> read_lockdown(transport::Stream& s) {
  LockdownDecoder decoder;
  Bytes buf;
  auto header = co_await read_exact(s, 4, buf);
  if (!header) co_return header.error();
  decoder.extend(buf);
  auto checked = decoder.next();
  if (!checked) co_return checked.error();
  std::size_t n = std::size_t{buf[0]} << 24 | std::size_t{buf[1]} << 16 | std::size_t{buf[2]} << 8 | buf[3];
  buf.clear();
  auto payload = co_await read_exact(s, n, buf);
  if (!payload) co_return inside_message(payload.error());
  decoder.extend(buf);
  auto m = decoder.next();
  if (!m) co_return m.error();
  if (!m.value()) co_return protocol_error("lockdown frame incomplete");
  co_return std::move(*m.value());
}

}  // namespace kelvo::device
