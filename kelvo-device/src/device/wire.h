#pragma once
// Reading and writing whole messages on a stream, and the time limit every operation runs
// under. A stream is shared: a TLS stream keeps a reference to the stream below it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "device/error.h"
#include "device/frames.h"
#include "transport/stream.h"
#include "async/asio.h"

namespace kelvo::device {

namespace asio = async::asio;
using async::awaitable;
using StreamPtr = std::shared_ptr<transport::Stream>;
using Duration = std::chrono::steady_clock::duration;

// Time limits of the client's operations.
struct Limits {
  Duration connect = std::chrono::seconds(5);  // reaching the multiplexer
  Duration request = std::chrono::seconds(10); // one request and its reply
  Duration tls = std::chrono::seconds(10);     // a TLS handshake
};

// The error of a failed read or write: the caller's cancellation, the peer's end, or I/O.
DeviceError stream_error(const async::error_code& ec, std::string_view what);

// Exactly `n` bytes appended to `out`.
awaitable<Result<void>> read_exact(transport::Stream& s, std::size_t n, Bytes& out);
awaitable<Result<void>> write_all(transport::Stream& s, const Bytes& bytes);

// One multiplexer message; reads no byte past it, so the stream can be handed on afterwards.
awaitable<Result<UsbmuxMessage>> read_usbmux(transport::Stream& s);
// One lockdown message, reading no byte past it.
awaitable<Result<plist::Dict>> read_lockdown(transport::Stream& s);

// Runs `op` under a time limit: when the limit passes first, `op` is cancelled and the result
// is a Timeout error "{what} timed out".
template <class T>
awaitable<Result<T>> within(Duration limit, std::string what, awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = timer.async_wait(async::as_result);
  auto race = std::move(op) || std::move(wait);
  std::variant<Result<T>, std::tuple<async::error_code>> r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return DeviceError(DeviceError::Kind::Timeout, what + " timed out");
}

}  // namespace kelvo::device
