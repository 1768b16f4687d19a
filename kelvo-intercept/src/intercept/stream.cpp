#include "intercept/stream.h"

namespace intercept {

awaitable<std::pair<error_code, std::size_t>> TcpStream::read_some(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, kasync::as_result);
  co_return std::pair{ec, n};
}

awaitable<error_code> TcpStream::write(std::span<const asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(socket_, bufs, kasync::as_result);
  co_return ec;
}

awaitable<void> TcpStream::shutdown_send() {
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpStream::close() {
  error_code ec;
  socket_.close(ec);
}

awaitable<std::pair<error_code, std::size_t>> TlsStream::read_some(asio::mutable_buffer buf) {
  auto [ec, n] = co_await stream_.async_read_some(buf, kasync::as_result);
  // A peer that closes TCP without close_notify is common; treat it as a plain end.
  if (ec == asio::ssl::error::stream_truncated) ec = asio::error::eof;
  co_return std::pair{ec, n};
}

awaitable<error_code> TlsStream::write(std::span<const asio::const_buffer> bufs) {
  auto [ec, n] = co_await asio::async_write(stream_, bufs, kasync::as_result);
  co_return ec;
}

awaitable<void> TlsStream::shutdown_send() {
  // A TCP half-close only: waiting for the peer's close_notify could stall for ever, and
  // every message sent over this stream is framed anyway.
  error_code ec;
  stream_.next_layer().shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

void TlsStream::close() {
  error_code ec;
  stream_.next_layer().close(ec);
}

}  // namespace intercept
