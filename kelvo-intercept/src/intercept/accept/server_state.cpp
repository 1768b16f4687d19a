#include "intercept/accept/server_state.h"

#include <spdlog/spdlog.h>

namespace intercept {

void CountedEnd::operator()(std::exception_ptr e) const {
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::debug("{} ended with an exception: {}", what, ex.what());
    }
  }
  st->connection_ended();
}

}  // namespace intercept
