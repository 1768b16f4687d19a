#include "core/socket_prep.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/socket_base.hpp>

namespace kelvo::core {
namespace fs = std::filesystem;
namespace asio = async::asio;

namespace {

// True when something accepts connections on the socket at `path`.
bool socket_is_live(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return live;
}

}  // namespace

async::TextResult<asio::local::stream_protocol::acceptor> bind_ipc_socket(asio::io_context& io, const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return path.string() + " exists and is not a socket; refusing to remove it";
    if (socket_is_live(path)) return path.string() + " is served by another running instance";
    if (::unlink(path.c_str()) != 0) return path.string() + ": " + std::strerror(errno);
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return path.parent_path().string() + ": " + ec.message();
  }
  if (path.string().size() >= sizeof(sockaddr_un::sun_path)) return path.string() + ": socket path too long";
  asio::local::stream_protocol::acceptor acc(io);
  boost::system::error_code ec;
  acc.open(asio::local::stream_protocol(), ec);
  if (!ec) {
    // Owner-only from the first instant: the socket file is created under this umask.
    mode_t old = ::umask(0177);
    acc.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
    ::umask(old);
  }
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return path.string() + ": " + ec.message();
  if (::chmod(path.c_str(), 0600) != 0) {
    std::string error = path.string() + ": " + std::strerror(errno);  // before close() can change errno
    acc.close();
    return error;
  }
  return acc;
}

}  // namespace kelvo::core
