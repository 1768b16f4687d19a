#pragma once
// The configuration web server: serves the device profile, the CA-only profile and the PAC
// file that the front-end pushed, and records when a device fetched them.
#include <memory>
#include <boost/asio/ip/tcp.hpp>

#include "intercept/message.h"
#include "async/asio.h"
#include "async/shutdown_token.h"
#include "state/profile_state.h"
#include "state/traffic_state.h"

namespace kelvo::config_http {

// What the server reaches: the profiles it serves and counts, and the traffic part, whose
// status records each fetch and whose event bus announces it.
struct ConfigSources {
  std::shared_ptr<ProfileState> profiles;
  std::shared_ptr<TrafficState> traffic;
};

// Starts the framework's server on `listener` as a detached task and returns at once, with a
// handler that answers every request by `route`. It stops (and the port closes) when `stop` is
// cancelled; requests in flight finish, idle connections are closed.
void spawn_config_server(async::asio::ip::tcp::acceptor listener, ConfigSources sources, async::ShutdownToken stop);

// The answer to one request, whatever its method; the request body is not read. Paths are
// compared exactly (query ignored): "/kelvo.mobileconfig", "/kelvo-ca.mobileconfig",
// "/proxy.pac"; anything else, or a part not pushed yet, is 404 with an empty body.
intercept::Response route(ProfileState& profiles, TrafficState& traffic, const intercept::Request& request);

// Sets "caDownloadedAt" to now and emits "status.changed".
void mark_ca_downloaded(TrafficState& traffic);

}  // namespace kelvo::config_http
