#include "core/stand_ins.h"

namespace kelvo::core {
namespace asio = kasync::asio;
using namespace asio::experimental::awaitable_operators;

void spawn_wir(const std::shared_ptr<AppState>&) {}

}  // namespace kelvo::core
