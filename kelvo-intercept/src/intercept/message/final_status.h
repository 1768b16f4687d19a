#pragma once
// The one rule for the status a server writes as a request's final answer, on every protocol.

namespace kelvo::intercept {

// `status` when a final answer can carry it (200 to 999), else 502: a 1xx would leave an
// HTTP/1 client waiting for the real answer and is no final answer on HTTP/2 either, and no
// protocol writes fewer or more than three digits. An accepted upgrade's 101 is no final answer
// and never comes here.
constexpr unsigned final_status(unsigned status) { return status >= 200 && status <= 999 ? status : 502; }

}  // namespace kelvo::intercept
