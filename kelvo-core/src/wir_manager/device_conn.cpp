#include "wir_manager/device_conn.h"

#include <array>
#include <variant>

namespace kelvo::wir_manager {
namespace {

namespace asio = kasync::asio;

constexpr const char* kNoAnswer = "page did not respond — bring it to the foreground and retry";

struct StreamEnded {
  std::string why;
};
struct PolicyChanged {};
using Item = std::variant<DeviceCmd, StreamEnded, PolicyChanged>;
using Inbox = kasync::Channel<Item>;

// The one reader of the connection: nothing is parsed yet, so bytes are discarded.
kasync::awaitable<void> read_until_end(device::StreamPtr stream, std::shared_ptr<Inbox> inbox) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await stream->read_some(asio::buffer(buf));
    if (ec) {
      inbox->try_send(kasync::error_code{}, Item{StreamEnded{ec.message()}});
      co_return;
    }
  }
}

kasync::awaitable<void> forward_cmds(DeviceCmdTx cmd, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto [ec, c] = co_await cmd->async_receive(kasync::as_result);
    if (ec) co_return;
    auto [sent] = co_await inbox->async_send(kasync::error_code{}, Item{std::move(c)}, kasync::as_result);
    if (sent) co_return;
  }
}

kasync::awaitable<void> watch_policy(std::shared_ptr<AppState> state, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    co_await state->inspection_changed.notified();
    if (!inbox->is_open() || !inbox->try_send(kasync::error_code{}, Item{PolicyChanged{}})) co_return;
  }
}

// Closes the connection and the channels when the task ends, however it ends.
struct Teardown {
  device::StreamPtr stream;
  DeviceCmdTx cmd;
  std::shared_ptr<Inbox> inbox;
  ~Teardown() {
    stream->close();
    cmd->close();
    inbox->close();
  }
};

}  // namespace

kasync::awaitable<DeviceConnEnd> run_device_conn(DeviceConnArgs a) {
  auto ex = co_await asio::this_coro::executor;
  auto inbox = std::make_shared<Inbox>(ex, 64);
  Teardown teardown{a.stream, a.cmd, inbox};
  asio::co_spawn(ex, read_until_end(a.stream, inbox), asio::detached);
  asio::co_spawn(ex, forward_cmds(a.cmd, inbox), asio::detached);
  asio::co_spawn(ex, watch_policy(a.state, inbox), asio::detached);
  for (;;) {
    if (a.state->inspection_generation.load() != a.inspection_gen) co_return DeviceConnEnd{};
    auto [ec, item] = co_await inbox->async_receive(kasync::as_result);
    if (ec) throw boost::system::system_error(ec);  // aborted by the supervisor
    if (auto* ended = std::get_if<StreamEnded>(&item)) co_return DeviceConnEnd{"connection closed: " + ended->why};
    if (auto* c = std::get_if<DeviceCmd>(&item)) {
      if (auto* ev = std::get_if<device_cmd::Evaluate>(c)) ev->reply.send(std::string(kNoAnswer));
    }
  }
}

}  // namespace kelvo::wir_manager
