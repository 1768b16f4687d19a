#pragma once
// An allocator that keeps up to `Kept` freed blocks of exactly `BlockBytes` in each thread for
// the next allocation of that size there. For buffers a connection gives back whenever it goes
// idle, so that thousands of idle connections hold none, and takes again at once when it is
// busy: between two requests the block then makes no trip through the heap (whose per-thread
// cache takes nothing this large). Other sizes go straight to the heap.
#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>

namespace kelvo::async {

template <class T, std::size_t BlockBytes, std::size_t Kept>
class RecyclingAllocator {
 public:
  using value_type = T;
  using is_always_equal = std::true_type;
  template <class U>
  struct rebind {
    using other = RecyclingAllocator<U, BlockBytes, Kept>;
  };

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U, BlockBytes, Kept>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) == BlockBytes) {
      if (void* p = kept().take()) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) == BlockBytes && kept().keep(p)) return;
    std::allocator<T>().deallocate(p, n);
  }

  friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator&) noexcept { return true; }

 private:
  struct Blocks {
    std::array<void*, Kept> blocks{};
    std::size_t count = 0;
    ~Blocks() {
      for (std::size_t i = 0; i < count; ++i) std::allocator<char>().deallocate(static_cast<char*>(blocks[i]), BlockBytes);
    }
    void* take() { return count ? blocks[--count] : nullptr; }
    bool keep(void* p) {
      if (count == Kept) return false;
      blocks[count++] = p;
      return true;
    }
  };
  static Blocks& kept() {
    thread_local Blocks blocks;
    return blocks;
  }
};

}  // namespace kelvo::async
