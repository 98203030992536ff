#pragma once
// Builds the application context on a thread of its own with a large stack, and
// turns any failure into the one line start-up prints before it ends.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shell/context.hpp"

namespace shell {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Runs `build` on a new thread with a `stack_size` stack and waits for it. Fails with
// "unable to create thread with 8MiB stack: <system error>" when the thread cannot
// be made, or with a line saying the context panicked during its creation when
// `build` throws.
std::expected<AppContext, std::string> build_context_on_thread(std::function<AppContext()> build,
                                                               std::size_t stack_size = kContextStackSize);

// The same, ending the process with status 101 and the line on standard error on
// failure.
AppContext build_context_or_exit(std::function<AppContext()> build, std::size_t stack_size = kContextStackSize);

}  // namespace shell
