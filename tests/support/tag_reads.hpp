#pragma once
// Small pieces the tag reader's bound and road suites share: a read told in one line,
// and the ID3v2 frame bodies they build their tags from.
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/track/tag_reader.hpp"
#include "support/audio_fixtures.hpp"
#include "support/tag_description.hpp"

namespace sonavel::testing {

// "title|artist|pictures|duration" of a read (each picture's size after its count),
// or "error: ..." .
inline std::string summary(const std::filesystem::path& file, bool pictures) {
  using track::TagKey;
  const auto tags = track::read_file_tags(file, {.properties = true, .pictures = pictures});
  if (!tags) return "error: " + tags.error().display();
  std::string out = first_text(*tags, TagKey::Title).value_or("-") + "|" +
                    first_text(*tags, TagKey::Artist).value_or("-") + "|" + std::to_string(tags->pictures.size());
  for (const auto& p : tags->pictures) out += ":" + std::to_string(p.data.size());
  return out + "|" + std::to_string(static_cast<int>(tags->duration_seconds));
}

// A UTF-8 text frame of `version` holding `text`.
inline std::string text_frame(std::string_view id, std::string_view text, int version) {
  return id3_frame(id, "\x03" + std::string(text), version);
}

// An APIC frame's body: a JPEG of picture type `type`, no description.
inline std::string picture_body(int type, const std::string& data) {
  return std::string("\0image/jpeg\0", 12) + static_cast<char>(type) + std::string(1, '\0') + data;
}

}  // namespace sonavel::testing
