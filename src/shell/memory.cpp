#include "shell/memory.hpp"

#include <malloc.h>

#include <atomic>
#include <vector>

namespace shell {

std::size_t approx_json_bytes(const Json& value) {
  // Iterative: a call's arguments may be nested as deep as the page cares to send.
  std::size_t n = 0;
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* item = stack.back();
    stack.pop_back();
    switch (item->type()) {
      case Json::value_t::string: n += item->get_ref<const std::string&>().size() + 2; break;
      case Json::value_t::array:
        n += 2;
        for (const auto& child : *item) {
          n += 1;
          stack.push_back(&child);
        }
        break;
      case Json::value_t::object:
        n += 2;
        for (const auto& [key, child] : item->items()) {
          n += key.size() + 4;
          stack.push_back(&child);
        }
        break;
      default: n += 8;
    }
  }
  return n;
}

namespace {
std::atomic<std::uint64_t> trims{0};
}  // namespace

void trim_after_large(std::size_t bytes) {
  if (bytes < kLargeCallBytes) return;
  malloc_trim(0);
  trims.fetch_add(1, std::memory_order_relaxed);
}

bool setup_allocator() {
  // Each setting also turns off the allocator's own raising of both bounds.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)) == 1;
  const bool top = mallopt(M_TRIM_THRESHOLD, static_cast<int>(kArenaTopBytes)) == 1;
  return mapped && top;
}

std::uint64_t trims_made() { return trims.load(std::memory_order_relaxed); }

}  // namespace shell
