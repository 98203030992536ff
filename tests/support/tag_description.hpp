#pragma once
// A read's items, pictures and duration, one line each: two reads of one file compare
// field by field.
#include <string>

#include "libs/track/tag_reader.hpp"

namespace sonavel::testing {

inline std::string described(const Result<track::FileTags>& tags) {
  if (!tags) return "error: " + tags.error().display();
  std::string out = tags->has_primary_tag ? "tag\n" : "no tag\n";
  for (const auto& item : tags->items) {
    out += std::to_string(static_cast<int>(item.key)) + "=" + (item.text ? "\"" + *item.text + "\"" : "(binary)") + "\n";
  }
  for (const auto& p : tags->pictures) {
    out += "picture " + std::to_string(p.type) + " " + p.mime + " " + std::to_string(p.data.size()) + "\n";
  }
  return out + "duration " + std::to_string(static_cast<long>(tags->duration_seconds * 1000));
}

}  // namespace sonavel::testing
