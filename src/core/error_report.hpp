// The compact JSON object that describes a KorvaneError to Python callers, who
// tell failures apart by parsing it. Keys are sorted at every level.
//
// Runtime errors: {"actor_name", "category": "runtime", "kind", "message"}, with
// the actor name for the first five kinds and null otherwise, and the error's
// own text without the family prefix. Actor errors: {"category": "actor",
// "error": {...tagged by "type"...}}, where a business error without details
// has no "details" key.
#pragma once

#include <string>

#include "core/error.hpp"

namespace korvane {

std::string error_report_json(const KorvaneError& error);

}  // namespace korvane
