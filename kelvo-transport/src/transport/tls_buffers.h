#pragma once
// The memory between TLS and the stream beneath it: what arrived (records TLS has not read yet)
// and what TLS produced (records not yet written). Each buffer is allocated when there are bytes
// to hold and released when it is empty and its owner says so, so that an idle stream holds
// neither. The lower stream reads straight into the first and writes straight from the second.
#include <cstddef>
#include <memory>

#include <openssl/bio.h>

#include "async/asio.h"

namespace kelvo::transport {

class TlsBuffers {
 public:
  TlsBuffers(std::size_t input_capacity, std::size_t output_capacity)
      : input_capacity_(input_capacity), output_capacity_(output_capacity) {}
  TlsBuffers(const TlsBuffers&) = delete;

  // A BIO that TLS reads from and writes to, over these buffers (which it does not own, so they
  // must outlive it). An empty input reads as "wait for more", never as the end; a full output
  // refuses more until it is written.
  BIO* make_bio();

  // Room at the end of what arrived, at least half the capacity (a read off the lower stream
  // goes straight there), then what was put in it.
  async::asio::mutable_buffer input_room();
  void commit_input(std::size_t n);
  // Copies bytes that arrived before into the input (false when they do not fit).
  bool add_input(const char* data, std::size_t n);
  std::size_t input_pending() const { return input_.size(); }

  // What TLS produced and nobody wrote yet, then how much of it was written. The bytes given
  // out stay where they are while TLS adds more behind them.
  async::asio::const_buffer output_data() const;
  void consume_output(std::size_t n);
  std::size_t output_pending() const { return output_.size(); }

  // Each frees its buffer when it holds nothing.
  void release_input();
  void release_output();
  // The bytes of buffers held now.
  std::size_t held() const;

 private:
  struct Buffer {
    std::unique_ptr<char[]> bytes;
    std::size_t begin = 0, end = 0;
    std::size_t size() const { return end - begin; }
    void release();
  };
  static int bio_write(BIO* b, const char* data, int n);
  static int bio_read(BIO* b, char* out, int n);
  static long bio_ctrl(BIO* b, int cmd, long num, void* ptr);

  std::size_t input_capacity_;
  std::size_t output_capacity_;
  Buffer input_;
  Buffer output_;
};

}  // namespace kelvo::transport
