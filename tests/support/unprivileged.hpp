#pragma once
// Permission checks bind every user but root, and the tests run as root in CI: a test
// of what a user may not do runs its body in a child process as the unprivileged
// user and group 65534 ("nobody") when it is root, as its own user otherwise.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace sonavel::testing {

inline constexpr uid_t kUnprivilegedId = 65534;

// Hands `path` and everything below it to the unprivileged user (when running as
// root), so that a body run by `as_unprivileged_user` can reach and change it. Modes
// are kept.
void give_to_unprivileged_user(const std::filesystem::path& path);

// Runs `body` in a forked child under the unprivileged user (when running as root)
// and returns what it returned; an error says why there is no answer (the child
// could not drop its rights, died or said nothing).
std::expected<std::string, std::string> as_unprivileged_user(const std::function<std::string()>& body);

}  // namespace sonavel::testing
