#include "proxy/map_local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "async/run_on.h"
#include "proxy/blocking_pool.h"
#include "proxy/header_tools.h"
#include "proxy/recorder.h"

namespace kelvo::proxy {
namespace {

using intercept::Body;
using intercept::Frame;

constexpr std::size_t kWholeCap = 2097152;
constexpr std::size_t kPiece = 4096;

// An open file descriptor shared with the pool job reading it, so a body dropped mid-read
// cannot close it under that job.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Piece {
  std::string bytes;
  int err = 0;  // errno of a failed read
};

// One read of up to `want` bytes (fewer at the end, or when a pipe has nothing more for now).
Piece read_some(int fd, std::size_t want) {
  Piece p;
  p.bytes.resize(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, p.bytes.data() + got, want - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) p.err = errno;
    break;
  }
  p.bytes.resize(got);
  return p;
}

// The rest of an open file, 4096 bytes per read on the blocking pool.
class FdSource final : public intercept::BodySource {
 public:
  explicit FdSource(std::shared_ptr<Fd> fd) : fd_(std::move(fd)) {}
  intercept::awaitable<Frame> next() override {
    // Named locals only across the co_await (see async/asio.h).
    auto read = [fd = fd_] { return read_some(fd->fd, kPiece); };
    Piece p = co_await async::run_blocking(blocking_pool(), std::move(read));
    if (p.err) co_return Frame::make_error(intercept::Error(std::error_code(p.err, std::generic_category())));
    if (p.bytes.empty()) co_return Frame::make_end();
    co_return Frame::make_data(std::move(p.bytes));
  }

 private:
  std::shared_ptr<Fd> fd_;
};

intercept::Response not_found(std::string text) {
  intercept::Response r;
  r.status = 404;
  r.body = Body::full(std::move(text));
  return r;
}

struct Opened {
  bool stat_ok = false;
  std::uint64_t size = 0;
  std::shared_ptr<Fd> fd;
  int open_err = 0;
  Piece first;  // up to kWholeCap + 1 bytes, when the file was small enough to try
};

// Non-blocking open: a FIFO without a writer must not hold the pool thread.
Opened open_and_read(const std::string& path) {
  Opened o;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return o;
  o.stat_ok = true;
  o.size = static_cast<std::uint64_t>(st.st_size);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    o.open_err = errno;
    return o;
  }
  o.fd = std::make_shared<Fd>(fd);
  if (o.size <= kWholeCap) o.first = read_some(fd, kWholeCap + 1);
  return o;
}

}  // namespace

std::string guess_content_type(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "js" || ext == "mjs") return "application/javascript";
  if (ext == "htm" || ext == "html") return "text/html; charset=utf-8";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "xml") return "application/xml";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  return "application/octet-stream";
}

intercept::awaitable<LocalAnswer> local_response(const rules::MapLocalRule& rule) {
  const std::string path = rule.file_path;
  auto job = [path] { return open_and_read(path); };
  Opened o = co_await async::run_blocking(blocking_pool(), std::move(job));
  LocalAnswer a;
  if (!o.stat_ok) {
    a.response = not_found("Kelvo Map Local: file not found: " + path);
    co_return a;
  }
  const bool small = o.size <= kWholeCap;
  if (!o.fd) {
    a.response = not_found("Kelvo Map Local: " + std::string(small ? "cannot read " : "cannot open ") + path + ": " +
                           std::strerror(o.open_err));
    co_return a;
  }
  if (small && o.first.err) {
    a.response = not_found("Kelvo Map Local: cannot read " + path + ": " + std::strerror(o.first.err));
    co_return a;
  }
  a.response.status = rule.status_code >= 100 && rule.status_code <= 999 ? rule.status_code : 200;
  a.response.headers.append("content-type",
                            header_val(rule.content_type_override ? *rule.content_type_override : guess_content_type(path)));
  if (small && o.first.bytes.size() <= kWholeCap) {
    a.response.body = Body::full(std::move(o.first.bytes));
    a.body_usable = true;
    co_return a;
  }
  // Larger than reported, or large from the start: what was read leads, the rest streams.
  auto rest = Body::from_source(std::make_unique<FdSource>(o.fd));
  a.response.body = o.first.bytes.empty() ? std::move(rest) : Body::prefix_then(std::move(o.first.bytes), std::move(rest));
  co_return a;
}

awaitable<std::optional<LocalAnswer>> map_local_answer(const Recorder& rec, const TargetCtx& target) {
  if (rec.state().map_local_list.idle()) co_return std::nullopt;
  std::optional<rules::MapLocalRule> local;
  {
    auto rules = rec.state().map_local_list.read();
    local = rules->find(target.host, target.path, target.method);
  }
  if (!local) co_return std::nullopt;
  rec.mark("mapLocal:" + local->id);
  auto answer = co_await local_response(*local);
  co_return std::move(answer);
}

}  // namespace kelvo::proxy
