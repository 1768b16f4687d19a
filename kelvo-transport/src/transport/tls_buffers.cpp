#include "transport/tls_buffers.h"

#include <cstring>
#include <new>

namespace kelvo::transport {

namespace {
BIO_METHOD* buffers_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvo TLS buffers");
    if (!m) throw std::bad_alloc();
    return m;
  }();
  return method;
}
}  // namespace

void TlsBuffers::Buffer::release() {
  if (size() > 0) return;
  bytes.reset();
  begin = end = 0;
}

BIO* TlsBuffers::make_bio() {
  static const bool set_up = [] {
    BIO_METHOD* m = buffers_method();
    BIO_meth_set_write(m, &TlsBuffers::bio_write);
    BIO_meth_set_read(m, &TlsBuffers::bio_read);
    BIO_meth_set_ctrl(m, &TlsBuffers::bio_ctrl);
    return true;
  }();
  (void)set_up;
  BIO* b = BIO_new(buffers_method());
  if (!b) throw std::bad_alloc();
  BIO_set_data(b, this);
  BIO_set_init(b, 1);
  return b;
}

async::asio::mutable_buffer TlsBuffers::input_room() {
  if (!input_.bytes) input_.bytes.reset(new char[input_capacity_]);
  if (input_.size() == 0) input_.begin = input_.end = 0;
  if (input_capacity_ - input_.end < input_capacity_ / 2 && input_.begin > 0) {
    // What is left is less than a record (TLS asks for more only then): moving it is cheap.
    std::memmove(input_.bytes.get(), input_.bytes.get() + input_.begin, input_.size());
    input_.end -= input_.begin;
    input_.begin = 0;
  }
  return {input_.bytes.get() + input_.end, input_capacity_ - input_.end};
}

void TlsBuffers::commit_input(std::size_t n) { input_.end += n; }

bool TlsBuffers::add_input(const char* data, std::size_t n) {
  if (n == 0) return true;
  auto room = input_room();
  if (room.size() < n) return false;
  std::memcpy(room.data(), data, n);
  commit_input(n);
  return true;
}

async::asio::const_buffer TlsBuffers::output_data() const {
  return {output_.bytes.get() + output_.begin, output_.size()};
}

void TlsBuffers::consume_output(std::size_t n) {
  output_.begin += n;
  if (output_.size() == 0) output_.begin = output_.end = 0;
}

void TlsBuffers::release_input() { input_.release(); }
void TlsBuffers::release_output() { output_.release(); }

std::size_t TlsBuffers::held() const {
  return (input_.bytes ? input_capacity_ : 0) + (output_.bytes ? output_capacity_ : 0);
}

int TlsBuffers::bio_write(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  auto& out = static_cast<TlsBuffers*>(BIO_get_data(b))->output_;
  const std::size_t capacity = static_cast<TlsBuffers*>(BIO_get_data(b))->output_capacity_;
  if (!out.bytes) out.bytes.reset(new char[capacity]);
  // Never moved while bytes wait: a write in progress may be sending them from where they are.
  const std::size_t room = capacity - out.end;
  if (room == 0) {
    BIO_set_retry_write(b);
    return -1;
  }
  const std::size_t take = std::min(room, static_cast<std::size_t>(n));
  std::memcpy(out.bytes.get() + out.end, data, take);
  out.end += take;
  return static_cast<int>(take);
}

int TlsBuffers::bio_read(BIO* b, char* dest, int n) {
  BIO_clear_retry_flags(b);
  auto& in = static_cast<TlsBuffers*>(BIO_get_data(b))->input_;
  if (in.size() == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const std::size_t take = std::min(in.size(), static_cast<std::size_t>(n));
  std::memcpy(dest, in.bytes.get() + in.begin, take);
  in.begin += take;
  if (in.size() == 0) in.begin = in.end = 0;
  return static_cast<int>(take);
}

long TlsBuffers::bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<TlsBuffers*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the owner writes what is there
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->input_.size());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->output_.size());
    default:
      return 0;
  }
}

}  // namespace kelvo::transport
