#pragma once
// The body sources behind Body's constructors.
#include <cstdio>
#include <memory>
#include <string>
#include <boost/asio/thread_pool.hpp>

#include "intercept/body.h"

namespace kelvo::intercept {

class FullSource : public BodySource {
 public:
  explicit FullSource(std::string bytes) : bytes_(std::move(bytes)) {}
  awaitable<Frame> next() override;
  std::optional<std::uint64_t> exact_size() const override { return sent_ ? 0 : bytes_.size(); }

 private:
  std::string bytes_;
  bool sent_ = false;
};

// Reads the file on the blocking pool so that no I/O thread waits on the disk.
class FileSource : public BodySource {
 public:
  static constexpr std::size_t kPiece = 4096;
  FileSource(std::string path, async::asio::thread_pool& pool) : path_(std::move(path)), pool_(pool) {}
  ~FileSource() override;
  awaitable<Frame> next() override;

 private:
  std::string path_;
  async::asio::thread_pool& pool_;
  std::FILE* file_ = nullptr;
};

class PrefixThenSource : public BodySource {
 public:
  PrefixThenSource(std::string prefix, Body rest) : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  awaitable<Frame> next() override;
  std::optional<std::uint64_t> exact_size() const override;

 private:
  std::string prefix_;
  bool prefix_sent_ = false;
  Body rest_;
};

class ObservedSource : public BodySource {
 public:
  ObservedSource(Body inner, std::shared_ptr<BodyObserver> obs) : inner_(std::move(inner)), obs_(std::move(obs)) {}
  ~ObservedSource() override {
    if (!finished_) obs_->on_dropped();
  }
  awaitable<Frame> next() override;
  std::optional<std::uint64_t> exact_size() const override { return inner_.exact_size(); }

 private:
  Body inner_;
  std::shared_ptr<BodyObserver> obs_;
  bool finished_ = false;
};

}  // namespace kelvo::intercept
