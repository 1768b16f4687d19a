#pragma once
// nghttp2's memory for one session. Blocks come from malloc, except the session's frame buffer:
// the block of a whole frame's size that nghttp2 makes with the session and lays out each frame
// it sends in. That one gets pages of its own, and they are handed back to the system while the
// connection has nothing to send (its bytes are dead once nghttp2 has given them out), so that
// an idle connection does not keep 16 KiB for it. A library that makes no such block at the
// start gets plain malloc blocks for everything, and nothing is handed back.
#include <cstddef>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace kelvo::intercept {

class H2Memory {
 public:
  H2Memory();
  ~H2Memory();
  H2Memory(const H2Memory&) = delete;

  // For nghttp2_session_server_new3 / client_new3; only while this object lives.
  nghttp2_mem* mem() { return &mem_; }
  // The session is made: blocks made from now on are plain ones.
  void session_made();
  // nghttp2 has written into the frame buffer since it was last handed back.
  void frames_written() { dirty_ = true; }
  // nghttp2 has nothing left to send (its last nghttp2_session_mem_send gave nothing): the
  // frame buffer's pages go back to the system.
  void release_idle();
  // The bytes of frame-buffer pages held now (none after release_idle until the next frame).
  std::size_t frame_pages_held() const;

 private:
  struct Paged {
    void* at;
    std::size_t bytes;  // whole pages
  };
  static void* do_malloc(std::size_t size, void* self);
  static void do_free(void* ptr, void* self);
  static void* do_calloc(std::size_t n, std::size_t size, void* self);
  static void* do_realloc(void* ptr, std::size_t size, void* self);
  const Paged* find(const void* ptr) const;
  void* allocate(std::size_t size);

  nghttp2_mem mem_;
  std::vector<Paged> paged_;  // the frame buffer (one block, more only in a newer library)
  bool making_ = true;
  bool dirty_ = false;
};

}  // namespace kelvo::intercept
