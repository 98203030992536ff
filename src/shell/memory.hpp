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

// The process's allocator settings; `setup_allocator` applies them.
//
// Blocks of at least `kMappedBlockBytes` are mapped on their own and unmapped when
// freed: a cover reply of tens of MB goes back to the system the moment it dies,
// whichever thread wrote it. Below that bound a block comes from an arena and its
// room is used again: a scan reads a tag block (a picture of a few MB) per file on
// every thread, and mapping those afresh costs a page fault for every page of every
// picture.
inline constexpr std::size_t kMappedBlockBytes = 4 * 1024 * 1024;
// An arena keeps at most this much free room at its top; a free that leaves more
// hands the top back to the system. Above what reading one file's tags leaves there
// (the scan steps over pictures where the reader lets it),
// so a scan thread does not fault its pages in afresh for every file. Small, since
// every thread that has allocated holds an arena of its own and keeps that room for
// good: the threads that serve a burst of track choices are many, and at 8 MB each
// kept most of the few MB it had used, so the process grew by several MB a burst.
inline constexpr std::size_t kArenaTopBytes = 2 * 1024 * 1024;

// Sets up the allocator for the whole process: the two bounds above in place of the
// allocator's own, which raises both to the largest block freed so far (after one
// 27 MB reply every later one would be carved from an arena, and trims do not reach
// the top of a thread's arena, so the process grew by each thread that made one).
// Called first thing by `main`, and by the benchmarks, which must run as the program
// does. False when the allocator refused a setting.
bool setup_allocator();

// How many trims `trim_after_large` has made since the start.
std::uint64_t trims_made();

}  // namespace shell
