/*
 * Turns menu texts in the plugins' notation into GTK's. `mnemonic_label` rewrites "&" markers as
 * "_" and doubles real underscores. `gtk_accelerator` splits an accelerator on "+" into modifiers
 * and a final key, maps each through fixed tables, and returns nullopt as soon as any part fails
 * to map. Both functions keep no state.
 */
#include "shell/menu_text.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

namespace shell {

std::string mnemonic_label(std::string_view label) {
  std::string out;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '&') {
      // "&&" stands for a literal ampersand; a lone "&", even at the very end, becomes GTK's "_"
      // marker.
      if (i + 1 < label.size() && label[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      // A literal underscore is doubled so that GTK shows it rather than taking it as a mnemonic.
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}
}  // namespace

std::optional<std::string> gtk_accelerator(std::string_view accelerator) {
  if (accelerator.empty()) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // A trailing "+" is the plus key itself ("Ctrl++").
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    // For "Ctrl++", the first pass yields "Ctrl" with start 5; the "+" found at 5 is the last
    // character, so the parts are {"Ctrl", "+"}.
    if (plus == start && plus + 1 == accelerator.size()) {
      parts.emplace_back("+");
      break;
    }
    if (plus == std::string_view::npos) {
      parts.emplace_back(accelerator.substr(start));
      break;
    }
    parts.emplace_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  // For "Ctrl+", start reaches the end and substr gives "", so there is no key.
  if (parts.empty() || parts.back().empty()) return std::nullopt;
  static const std::map<std::string, std::string> modifiers = {
      {"cmdorctrl", "<Control>"}, {"commandorcontrol", "<Control>"}, {"ctrl", "<Control>"},
      {"control", "<Control>"},   {"alt", "<Alt>"},                  {"option", "<Alt>"},
      {"shift", "<Shift>"},       {"super", "<Super>"},              {"meta", "<Super>"},
      {"cmd", "<Super>"},         {"command", "<Super>"}};
  static const std::map<std::string, std::string> names = {
      {",", "comma"}, {".", "period"}, {"-", "minus"}, {"=", "equal"}, {"+", "plus"},
      {";", "semicolon"}, {"/", "slash"}, {"\\", "backslash"}, {"'", "apostrophe"},
      {"`", "grave"}, {"[", "bracketleft"}, {"]", "bracketright"}, {"space", "space"},
      {"enter", "Return"}, {"return", "Return"}, {"tab", "Tab"}, {"escape", "Escape"}, {"esc", "Escape"},
      {"backspace", "BackSpace"}, {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"},
      {"end", "End"}, {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"},
      {"left", "Left"}, {"right", "Right"}, {"plus", "plus"}};
  std::string out;
  // Every part but the last must be a modifier, matched case-insensitively; an empty or unknown
  // one rejects the whole accelerator.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = modifiers.find(lower(parts[i]));
    if (it == modifiers.end()) return std::nullopt;
    out += it->second;
  }
  const std::string key = parts.back();
  const std::string key_lower = lower(key);
  if (auto it = names.find(key_lower); it != names.end()) {
    out += it->second;
  } else if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    out += key_lower;
  } else if (key_lower.size() >= 2 && key_lower[0] == 'f' &&
             std::all_of(key_lower.begin() + 1, key_lower.end(), [](unsigned char c) { return std::isdigit(c); })) {
    out += "F" + key_lower.substr(1);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace shell
