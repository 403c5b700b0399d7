// JSON as the commands print it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zem::cli {

// Indented by two.  Names are bytes: ones that are not UTF-8 are shown with
// replacement characters rather than refused.
inline std::string dumpJson(const nlohmann::json& json) {
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zem::cli
