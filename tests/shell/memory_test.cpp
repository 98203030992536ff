#include "shell/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// Bytes the allocator holds in blocks mapped on their own.
std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

// A large block freed and then allocated again: the second must be mapped on its own
// too, not carved from an arena whose room then stays in memory.
TEST(MapLargeBlocks, AReplyAfterAFreedOneIsStillMappedAndGoesBackWhenFreed) {
  ASSERT_TRUE(shell::map_large_blocks());
  constexpr std::size_t kReply = 27 * 1024 * 1024;
  for (int round = 0; round < 2; ++round) {
    const std::size_t before = mapped_bytes();
    auto* block = static_cast<char*>(std::malloc(kReply));
    ASSERT_NE(block, nullptr);
    std::memset(block, 'x', kReply);
    EXPECT_GE(mapped_bytes(), before + kReply) << "round " << round;
    std::free(block);
    EXPECT_EQ(mapped_bytes(), before) << "round " << round;
  }
  // Just under the bound: from the arena, as before.
  const std::size_t before = mapped_bytes();
  void* small = std::malloc(shell::kMappedBlockBytes / 2);
  EXPECT_EQ(mapped_bytes(), before);
  std::free(small);
}

}  // namespace
