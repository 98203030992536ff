#pragma once
// One JSON type for the whole program: key order is kept as written, which the
// page-facing records (tracks, configuration, scan results) rely on.
#include <utility>
#include <nlohmann/json.hpp>

namespace shell {
using Json = nlohmann::ordered_json;
}
