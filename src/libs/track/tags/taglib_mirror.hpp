#pragma once
// The walks and views take, step by step, the decisions TagLib 1.13 takes on a file:
// each file that transcribes a part of TagLib checks at compile time that it is built
// against the TagLib it transcribes, and its message names what to read again in a new
// one.
#include <taglib/taglib.h>

namespace sonavel::track::tags {

inline constexpr bool kTagLibIs1_13 = TAGLIB_MAJOR_VERSION == 1 && TAGLIB_MINOR_VERSION == 13;

}  // namespace sonavel::track::tags
