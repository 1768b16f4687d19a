#include "async/recycling_allocator.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvo::async {
namespace {

using Alloc = RecyclingAllocator<char, 64, 2>;

TEST(RecyclingAllocator, ReusesKeptBlocksOfItsSizeInTheSameThreadOnly) {
  Alloc a;
  char* first = a.allocate(64);
  char* second = a.allocate(64);
  a.deallocate(first, 64);
  a.deallocate(second, 64);
  // The last kept is given first; a block of another size is never one of them.
  char* other = a.allocate(32);
  EXPECT_NE(other, first);
  EXPECT_NE(other, second);
  a.deallocate(other, 32);
  EXPECT_EQ(a.allocate(64), second);
  EXPECT_EQ(a.allocate(64), first);
  // Another thread keeps its own.
  char* elsewhere = nullptr;
  a.deallocate(first, 64);
  std::thread([&] {
    elsewhere = Alloc().allocate(64);
    Alloc().deallocate(elsewhere, 64);
  }).join();
  EXPECT_NE(elsewhere, first);
  EXPECT_EQ(a.allocate(64), first);
  a.deallocate(first, 64);
  a.deallocate(second, 64);
}

TEST(RecyclingAllocator, KeepsNoMoreThanItsBound) {
  Alloc a;
  std::vector<char*> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(a.allocate(64));
  for (char* p : blocks) a.deallocate(p, 64);  // two kept, three back to the heap
  std::vector<char*> again;
  for (int i = 0; i < 5; ++i) again.push_back(a.allocate(64));
  EXPECT_EQ(again[0], blocks[1]);
  EXPECT_EQ(again[1], blocks[0]);
  for (char* p : again) a.deallocate(p, 64);
}

}  // namespace
}  // namespace kelvo::async
