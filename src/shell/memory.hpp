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

// Blocks of at least this many bytes are mapped on their own and unmapped when freed.
inline constexpr std::size_t kMappedBlockBytes = 1024 * 1024;

// Makes the allocator map every block of `kMappedBlockBytes` or more on its own, for
// the whole process; called first thing at start-up. By default the allocator raises
// that bound to the largest block freed so far, so after one 27 MB reply every later
// one is carved from a thread's arena, and a trim leaves the freed room at the top of
// those arenas in memory: the process grew by that much with each thread that made
// one. Mapped on their own, large texts go back to the system the moment they die.
// False when the allocator refused the setting.
bool map_large_blocks();

// How many trims `trim_after_large` has made since the start.
std::uint64_t trims_made();

}  // namespace shell
