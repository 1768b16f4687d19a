#include "intercept/body/sources.h"

#include <cerrno>

#include "async/run_on.h"

namespace kelvo::intercept {

awaitable<Frame> FullSource::next() {
  if (sent_) co_return Frame::make_end();
  sent_ = true;
  co_return Frame::make_data(std::move(bytes_));
}

FileSource::~FileSource() {
  if (file_) std::fclose(file_);
}

awaitable<Frame> FileSource::next() {
  struct Piece {
    std::FILE* file;
    std::string bytes;
    int err;
  };
  std::FILE* file = file_;
  std::string path = path_;
  auto read_piece = [file, path]() {
    Piece p{file, {}, 0};
    if (!p.file) p.file = std::fopen(path.c_str(), "rb");
    if (!p.file) {
      p.err = errno;
      return p;
    }
    p.bytes.resize(kPiece);
    auto n = std::fread(p.bytes.data(), 1, kPiece, p.file);
    p.bytes.resize(n);
    if (n == 0 && std::ferror(p.file)) p.err = errno ? errno : EIO;
    return p;
  };
  auto piece = co_await async::run_blocking(pool_, std::move(read_piece));
  file_ = piece.file;
  if (piece.err) {
    auto ec = std::error_code(piece.err, std::system_category());
    co_return Frame::make_error(Error("read " + path_, ec).caused_by(Error(ec)));
  }
  if (piece.bytes.empty()) co_return Frame::make_end();
  co_return Frame::make_data(std::move(piece.bytes));
}

awaitable<Frame> PrefixThenSource::next() {
  if (!prefix_sent_) {
    prefix_sent_ = true;
    if (!prefix_.empty()) co_return Frame::make_data(std::move(prefix_));
  }
  for (;;) {
    Frame f = co_await rest_.next();
    if (!f.is_trailers()) co_return f;
  }
}

std::optional<std::uint64_t> PrefixThenSource::exact_size() const {
  auto rest = rest_.exact_size();
  if (!rest) return std::nullopt;
  return *rest + (prefix_sent_ ? 0 : prefix_.size());
}

awaitable<Frame> ObservedSource::next() {
  Frame f = co_await inner_.next();
  if (f.is_last()) finished_ = true;
  obs_->on_frame(f);
  co_return f;
}

}  // namespace kelvo::intercept
