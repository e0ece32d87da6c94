/*
 * Renders any library error as one line of compact JSON with a category. Actor errors nest their
 * own JSON, without a null details key. Runtime errors give their kind name, display text and
 * actor name, or null.
 */
#include "core/error_report.hpp"

#include <nlohmann/json.hpp>

namespace korvane {
namespace {

using nlohmann::json;

// No indentation, and non-ASCII text is written as it is rather than escaped.
std::string compact(const json& value) {
  // Texts that are not valid UTF-8 are written with replacement characters
  // rather than failing the report.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json actor_error_json(const ActorError& error) {
  json value = error.to_json();
  // Only a null details is removed; a present one stays.
  if (auto it = value.find("details"); it != value.end() && it->is_null()) value.erase(it);
  return value;
}

}  // namespace

std::string error_report_json(const KorvaneError& error) {
  json report = json::object();
  if (error.is_actor()) {
    report["category"] = "actor";
    report["error"] = actor_error_json(error.actor());
    return compact(report);
  }
  const RuntimeError& runtime = error.runtime();
  if (auto name = runtime.actor_name()) {
    report["actor_name"] = std::string(*name);
  } else {
    report["actor_name"] = nullptr;
  }
  // Keys are sorted in the dump, so actor_name comes first whatever the order they are set in.
  report["category"] = "runtime";
  report["kind"] = std::string(runtime.kind_name());
  report["message"] = runtime.display();
  return compact(report);
}

}  // namespace korvane
