// The text forms of ids, actor paths and socket addresses. The whole input is
// the text.
//
// Properties: each parsed value writes a text that parses to the same value
// (and writes the same text again); a path keeps the text it was given, less
// the slashes around it, fits its limits, and goes through the record
// encoding unchanged; a path parse and the bare form check agree.
#include "core/actor/address.hpp"
#include "core/socket_addr.hpp"
#include "core/u128.hpp"
#include "fuzz_support.hpp"

namespace korvane::fuzz {
namespace {

using actor::ActorId;
using actor::ActorPath;
using actor::AddressParseError;

void check_uuid(std::string_view text) {
  const auto v = parse_uuid(text);
  const auto id = ActorId::parse(text);
  FUZZ_CHECK(v.has_value() == id.has_value());
  if (!v) return;
  FUZZ_CHECK(id->value() == *v);
  const std::string hex = to_hex32(*v);
  FUZZ_CHECK(hex.size() == 32);
  FUZZ_CHECK(parse_uuid(hex) == v);
  FUZZ_CHECK(actor::to_string(*id) == hex);
  const std::string dashed = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                             hex.substr(16, 4) + "-" + hex.substr(20);
  FUZZ_CHECK(parse_uuid(dashed) == v);
  FUZZ_CHECK(parse_uuid("{" + dashed + "}") == v);
  FUZZ_CHECK(parse_uuid("urn:uuid:" + dashed) == v);
}

void check_path(std::string_view text) {
  const auto checked = ActorPath::validate_path_components(text);
  const auto path = ActorPath::parse(text);
  const auto* segments = std::get_if<std::vector<std::string>>(&checked);
  FUZZ_CHECK(path.ok() == (segments != nullptr && segments->front() != "system"));
  if (!path) return;
  std::string_view trimmed = text;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  FUZZ_CHECK(path->as_str() == trimmed);
  FUZZ_CHECK(path->segments() == *segments);
  FUZZ_CHECK(path->segments().size() >= 2);
  FUZZ_CHECK(path->as_str().size() <= actor::kMaxPathBytes);
  for (const auto& s : path->segments()) {
    FUZZ_CHECK(!s.empty() && s.size() <= actor::kMaxSegmentBytes && ActorPath::is_valid_segment(s));
  }
  auto again = ActorPath::parse(path->as_str());
  FUZZ_CHECK(again.ok() && *again == *path);

  RecordWriter w;
  path->write_record(w);
  RecordReader r(w.data());
  auto back = ActorPath::read_record(r);
  FUZZ_CHECK(back.ok() && r.at_end() && *back == *path && back->segments() == path->segments());
}

void check_socket_addr(std::string_view text) {
  const auto addr = parse_socket_addr(text);
  if (!addr) return;
  const std::string written = to_string(*addr);
  const auto again = parse_socket_addr(written);
  FUZZ_CHECK(again && *again == *addr);
  FUZZ_CHECK(to_string(*again) == written);
}

}  // namespace
}  // namespace korvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::fuzz::check_uuid(text);
  korvane::fuzz::check_path(text);
  korvane::fuzz::check_socket_addr(text);
  return 0;
}
