#include "shell/memory.hpp"

#include <malloc.h>

#include <atomic>

namespace shell {

std::size_t approx_json_bytes(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const auto& item : value) n += approx_json_bytes(item) + 1;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, item] : value.items()) n += key.size() + 4 + approx_json_bytes(item);
      return n;
    }
    default: return 8;
  }
}

namespace {
std::atomic<std::uint64_t> trims{0};
}  // namespace

void trim_after_large(std::size_t bytes) {
  if (bytes < kLargeCallBytes) return;
  malloc_trim(0);
  trims.fetch_add(1, std::memory_order_relaxed);
}

bool map_large_blocks() { return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes)) == 1; }

std::uint64_t trims_made() { return trims.load(std::memory_order_relaxed); }

}  // namespace shell
