#pragma once
// Handing memory back to the system after one unusually large call. The allocator
// keeps what a 10 MB message or reply used for the next allocations, so without this
// the process stays at its largest size long after the call.
#include <cstddef>
#include <cstdint>

#include "shell/json.hpp"

namespace shell {

// Calls at or above this many bytes of text are followed by a trim.
inline constexpr std::size_t kLargeCallBytes = 4 * 1024 * 1024;

// Roughly how many bytes `value` takes as JSON text (its strings and a few per node);
// cheap next to reading or writing it.
std::size_t approx_json_bytes(const Json& value);

// Returns the allocator's free memory to the system when `bytes` reaches
// `kLargeCallBytes`; does nothing otherwise. The memory of a large text is held by
// the arena of the thread that made it; every thread that runs commands has one, so
// without a trim each keeps the room of the largest reply it has written.
void trim_after_large(std::size_t bytes);

// How many trims `trim_after_large` has made since the start.
std::uint64_t trims_made();

}  // namespace shell
