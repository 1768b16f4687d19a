#pragma once
// The one place that pulls in Asio for the coroutine style used everywhere.
//
// Rule for every coroutine in the tree: what lives across a co_await is a named local, and a
// co_await stands alone (`T x = co_await std::move(op);`), never inside a larger expression or
// next to temporaries: GCC 12 destroys some temporaries of a co_await expression twice.
//
// It brings the parts of Asio that coroutine code uses nearly everywhere (spawning, timers,
// buffers, cancellation, the error codes); a file that uses sockets, strands, thread pools and
// the like includes those itself.
#include <limits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelvo::async {
namespace asio = boost::asio;
using boost::system::error_code;
using asio::awaitable;
using asio::use_awaitable;
using Executor = asio::any_io_executor;

// `co_await x.async_op(as_result)` gives a tuple of (error_code, values...) instead of throwing.
inline constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// A completion condition for async_write that sends all of it, handing the system everything
// left on each call: Asio's own transfer_all hands it at most 64 KiB a call, so a larger
// write (a batch of TLS records, a long reply line) took several system calls.
struct WholeWrites {
  std::size_t operator()(const error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};
inline constexpr WholeWrites whole_writes{};

template <class T>
using Channel = asio::experimental::concurrent_channel<void(error_code, T)>;
}  // namespace kelvo::async
