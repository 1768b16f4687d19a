#include "intercept/own_listener.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <vector>
#include <boost/asio/ip/address.hpp>

namespace kelvo::intercept {
namespace {
std::vector<asio::ip::address> interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

asio::ip::address plain(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    v6.scope_id(0);
    return v6;
  }
  return a;
}
}  // namespace

std::function<bool(const tcp::endpoint&)> own_listener_guard(tcp::endpoint listener) {
  auto locals = std::make_shared<std::vector<asio::ip::address>>(interface_addresses());
  for (auto& a : *locals) a = plain(a);
  locals->push_back(plain(listener.address()));
  const auto port = listener.port();
  return [locals, port](const tcp::endpoint& target) {
    if (target.port() != port) return false;
    auto a = plain(target.address());
    if (a.is_loopback() || a.is_unspecified()) return true;
    for (const auto& l : *locals)
      if (l == a) return true;
    return false;
  };
}

}  // namespace kelvo::intercept
