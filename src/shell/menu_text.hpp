#pragma once
// Menu texts in the notation plugins use, turned into GTK's.
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// "&File" -> "_File", "Save && Quit" -> "Save & Quit", "a_b" -> "a__b".
std::string mnemonic_label(std::string_view label);

// "CmdOrCtrl+Shift+T" -> "<Control><Shift>t", "CmdOrCtrl+," -> "<Control>comma",
// "F5" -> "F5". nullopt for an empty or unreadable accelerator.
std::optional<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace shell
