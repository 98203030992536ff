/*
 * Cuts a track's tag texts to the bounds in track_text.hpp; `left_` is one byte budget shared by
 * every call, so texts taken earlier keep more.
 */
#include "libs/track/track_text.hpp"

#include <algorithm>

#include "shell/utf8.hpp"

namespace sonavel::track {

std::string TrackText::value(std::string_view text) {
  // Also bounded by the remaining budget: with 100 bytes left, a 300-byte title keeps at most 100.
  const std::string_view kept = shell::utf8_prefix(text, std::min(kMaxValueBytes, left_));
  if (kept.size() < text.size()) cut_ = true;
  left_ -= kept.size();
  return std::string(kept);
}

std::vector<std::string> TrackText::list(const std::vector<std::string_view>& texts) {
  std::vector<std::string> out;
  for (const std::string_view text : texts) {
    const std::string_view kept = shell::utf8_prefix(text, kMaxValueBytes);
    // An entry that no longer fits ends the list; it is left out rather than shortened.
    if (out.size() == kMaxListValues || kept.size() > left_) {
      cut_ = true;
      break;
    }
    if (kept.size() < text.size()) cut_ = true;
    left_ -= kept.size();
    out.emplace_back(kept);
  }
  return out;
}

}  // namespace sonavel::track
