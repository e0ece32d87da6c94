// The system actor's JSON requests, JSON message payloads, and the error reply
// that quotes a text a peer chose. The whole input is the text.
//
// Properties: reading is deterministic; the values a request carries on
// (params, payload) stay within the nesting limit; a payload reads exactly
// when it is valid JSON nested no deeper than the limit; the error reply
// carrying the input is valid JSON that keeps a UTF-8 text exactly.
#include "core/json_text.hpp"
#include "core/system_actor/messages.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

namespace sa = system_actor;
using nlohmann::json;

std::size_t depth_of(const json& value) {
  // Iterative, so that a depth the reader should have refused cannot overflow here.
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> todo{{&value, 1}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

const json* carried(const sa::SystemMessage& m) {
  if (const auto* c = std::get_if<sa::CreateActor>(&m)) return &c->params;
  if (const auto* e = std::get_if<sa::Extension>(&m)) return &e->payload;
  return nullptr;
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvane;
  using namespace korvane::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto first = sa::decode_system_message(text);
  auto second = sa::decode_system_message(text);
  FUZZ_CHECK(first.ok() == second.ok());
  if (first) {
    FUZZ_CHECK(first->index() == second->index());
    if (const json* value = carried(*first)) {
      // The request object itself is one level.
      FUZZ_CHECK(depth_of(*value) < sa::kMaxRequestDepth);
      FUZZ_CHECK(*value == *carried(*second));
    }
  } else {
    FUZZ_CHECK(first.error().display() == second.error().display());
  }

  // The payload limit, checked against the depth of what the plain reader builds.
  for (std::size_t limit : {std::size_t{3}, kMaxJsonDepth}) {
    auto limited = parse_json_text(text, limit);
    const json plain = json::parse(text, nullptr, false);
    if (plain.is_discarded()) {
      FUZZ_CHECK(!limited.ok());
    } else {
      FUZZ_CHECK(limited.ok() == (depth_of(plain) <= limit));
      if (limited) FUZZ_CHECK(*limited == plain);
    }
  }

  const std::string reply = sa::encode_system_response(sa::response::Error{std::string(text)});
  const json parsed = json::parse(reply);
  FUZZ_CHECK(parsed.at("type") == "Error");
  if (is_valid_utf8(text)) FUZZ_CHECK(parsed.at("message").get<std::string>() == text);
  return 0;
}
