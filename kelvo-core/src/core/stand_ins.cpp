#include "core/stand_ins.h"

namespace kelvo::core {
namespace asio = kasync::asio;
using namespace asio::experimental::awaitable_operators;

void spawn_wir(const std::shared_ptr<AppState>&) {}

kasync::awaitable<std::string> serve_proxy(asio::ip::tcp::acceptor acceptor, std::shared_ptr<AppState> state) {
  for (;;) {
    auto r = co_await (acceptor.async_accept(kasync::as_result) || state->shutdown_token.cancelled());
    if (r.index() == 1) co_return "";
    auto& [ec, sock] = std::get<0>(r);
    if (ec) co_return ec.message();
    sock.close();
  }
}

}  // namespace kelvo::core
