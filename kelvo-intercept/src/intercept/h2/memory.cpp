#include "intercept/h2/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kelvo::intercept {

namespace {
// A block this large made with the session is its frame buffer (a frame's payload and header).
constexpr std::size_t kFrameBuffer = 16 * 1024;

#if defined(__linux__)
constexpr int kHandBack = MADV_DONTNEED;  // dropped at once; read as zeros when touched again
#else
constexpr int kHandBack = MADV_FREE;  // taken back by the system when it wants the memory
#endif

std::size_t whole_pages(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
}  // namespace

H2Memory::H2Memory() : mem_{this, &do_malloc, &do_free, &do_calloc, &do_realloc} {}

H2Memory::~H2Memory() {
  for (const auto& p : paged_) ::munmap(p.at, p.bytes);
}

const H2Memory::Paged* H2Memory::find(const void* ptr) const {
  for (const auto& p : paged_)
    if (p.at == ptr) return &p;
  return nullptr;
}

void* H2Memory::allocate(std::size_t size) {
  if (!making_ || size < kFrameBuffer) return std::malloc(size);
  const std::size_t bytes = whole_pages(size);
  void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  paged_.push_back({at, bytes});
  return at;
}

void* H2Memory::do_malloc(std::size_t size, void* self) { return static_cast<H2Memory*>(self)->allocate(size); }

void* H2Memory::do_calloc(std::size_t n, std::size_t size, void* self) {
  auto* m = static_cast<H2Memory*>(self);
  if (!m->making_ || n * size < kFrameBuffer) return std::calloc(n, size);
  return m->allocate(n * size);  // fresh pages are zeros
}

void H2Memory::do_free(void* ptr, void* self) {
  auto* m = static_cast<H2Memory*>(self);
  if (const Paged* p = m->find(ptr)) {
    ::munmap(p->at, p->bytes);
    m->paged_.erase(m->paged_.begin() + (p - m->paged_.data()));
    return;
  }
  std::free(ptr);
}

void* H2Memory::do_realloc(void* ptr, std::size_t size, void* self) {
  auto* m = static_cast<H2Memory*>(self);
  const Paged* p = ptr ? m->find(ptr) : nullptr;
  if (!p) {
    if (!ptr) return m->allocate(size);
    return std::realloc(ptr, size);
  }
  void* moved = std::malloc(size);
  if (!moved) return nullptr;
  std::memcpy(moved, p->at, std::min(size, p->bytes));
  do_free(ptr, self);
  return moved;
}

void H2Memory::session_made() {
  making_ = false;
  dirty_ = true;  // a client's session has its preface in the frame buffer already
}

void H2Memory::release_idle() {
  if (!dirty_) return;
  dirty_ = false;
  for (const auto& p : paged_) ::madvise(p.at, p.bytes, kHandBack);
}

std::size_t H2Memory::frame_pages_held() const {
  if (!dirty_) return 0;
  std::size_t n = 0;
  for (const auto& p : paged_) n += p.bytes;
  return n;
}

}  // namespace kelvo::intercept
