#include "shell/memory.hpp"

#include <malloc.h>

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

void trim_after_large(std::size_t bytes) {
  if (bytes >= kLargeCallBytes) malloc_trim(0);
}

}  // namespace shell
