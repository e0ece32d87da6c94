/*
 * Formats actor and node identifiers, and parses, checks and serialises actor paths. A path is two
 * or more slash-separated segments, each nonempty and at most kMaxSegmentBytes, made of ASCII
 * letters, digits, '-' and '_' or of non-ASCII letters and numbers, with the whole path at most
 * kMaxPathBytes. parse and read_record both run validate_path_components; parse also refuses the
 * reserved first segment, while read_record also requires the segments to equal the split of their
 * own joined text.
 */
#include "core/actor/address.hpp"

#include <ostream>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/bounded_reserve.hpp"
#include "core/text.hpp"

namespace korvane::actor {

std::string to_string(ActorId id) { return to_hex32(id.value()); }
// Node id 0 prints as a bare "0" rather than in the to_hex32 form.
std::string to_string(NodeId id) { return id.value() == 0 ? std::string("0") : to_hex32(id.value()); }
std::ostream& operator<<(std::ostream& os, ActorId id) { return os << to_string(id); }
std::ostream& operator<<(std::ostream& os, NodeId id) { return os << to_string(id); }

std::string to_string(AddressParseError e) {
  switch (e) {
    case AddressParseError::InvalidScheme:
      return "Invalid scheme, expected 'actor://'";
    case AddressParseError::InvalidFormat:
      return "Invalid address format";
    case AddressParseError::NamedPathTooShort:
      return "Named actor path must have at least namespace/name";
    case AddressParseError::EmptySegment:
      return "Path segment cannot be empty";
    case AddressParseError::InvalidCharacter:
      return "Invalid character in path";
    case AddressParseError::PathTooLong:
      return fmt::format("Path exceeds maximum length of {} characters", kMaxPathBytes);
    case AddressParseError::SegmentTooLong:
      return fmt::format("Segment exceeds maximum length of {} characters", kMaxSegmentBytes);
    case AddressParseError::ReservedNamespace:
      return "Cannot use reserved system namespace for user actors";
  }
  return {};
}

// Every parse error becomes an invalid actor path error that carries its message.
KorvaneError to_error(AddressParseError e) { return RuntimeError::invalid_actor_path(to_string(e)); }

namespace {

// Above ASCII, a code point is accepted if it is alphabetic or in a number category, so 'é' passes
// while '.' and a space fail.
bool is_allowed_code_point(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  }
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Puts slashes only between segments, e.g. {"a", "b"} gives "a/b".
std::string join(const std::vector<std::string>& segments) {
  std::string text;
  for (const auto& s : segments) {
    if (!text.empty()) text.push_back('/');
    text += s;
  }
  return text;
}

}  // namespace

bool ActorPath::is_valid_segment(std::string_view segment) {
  if (segment.empty()) return false;
  std::size_t i = 0;
  while (i < segment.size()) {
    // next_utf8 advances i past one code point and returns a negative value for malformed UTF-8.
    const std::int32_t c = next_utf8(segment, i);
    if (c < 0 || !is_allowed_code_point(c)) return false;  // c < 0: malformed UTF-8
  }
  return true;
}

std::variant<std::vector<std::string>, AddressParseError> ActorPath::validate_path_components(
    std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // The limit is in bytes and applies after the outer slashes are stripped, e.g. "/a/b/" is
  // checked as "a/b".
  if (text.size() > kMaxPathBytes) return AddressParseError::PathTooLong;
  if (text.empty()) return AddressParseError::NamedPathTooShort;

  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    // Empty pieces are kept, so "a//b" splits into {"a", "", "b"} and fails with EmptySegment.
    const auto slash = text.find('/', start);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    segments.emplace_back(text.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const auto& segment : segments) {
    if (segment.empty()) return AddressParseError::EmptySegment;
    if (segment.size() > kMaxSegmentBytes) return AddressParseError::SegmentTooLong;
    if (!is_valid_segment(segment)) return AddressParseError::InvalidCharacter;
  }
  // Checked after the per-segment checks, so "a" and "a/" (stripped to "a") both report
  // NamedPathTooShort.
  if (segments.size() < 2) return AddressParseError::NamedPathTooShort;
  return segments;
}

ActorPath::ActorPath(std::vector<std::string> segments)
    : segments_(std::move(segments)), text_(join(segments_)) {}

// Applies no checks; the segments are taken as given.
ActorPath ActorPath::from_segments(std::vector<std::string> segments) { return ActorPath(std::move(segments)); }

Result<ActorPath> ActorPath::parse(std::string_view text) {
  auto checked = validate_path_components(text);
  if (auto* e = std::get_if<AddressParseError>(&checked)) return to_error(*e);
  auto segments = std::get<std::vector<std::string>>(std::move(checked));
  // The reserved-namespace check is made here and not in validate_path_components.
  if (segments.front() == "system") return to_error(AddressParseError::ReservedNamespace);
  return ActorPath(std::move(segments));
}

void ActorPath::write_record(RecordWriter& w) const {
  w.count(segments_.size());
  for (const auto& s : segments_) w.string(s);
}

Result<ActorPath> ActorPath::read_record(RecordReader& r) {
  auto n = r.count(8);
  if (!n) return std::move(n).error();
  std::vector<std::string> segments;
  reserve_for_count(segments, *n);
  for (std::size_t i = 0; i < *n; ++i) {
    auto s = r.string();
    if (!s) return std::move(s).error();
    segments.push_back(std::move(*s));
  }
  // The same form check as a path text: the segments must be exactly what
  // their joined text splits into, or two paths could share one text.
  std::string text = join(segments);
  auto checked = validate_path_components(text);
  if (auto* e = std::get_if<AddressParseError>(&checked)) {
    return RuntimeError::serialization_error(fmt::format("invalid actor path: {}", to_string(*e)));
  }
  // Example: segments {"a/b", "c"} join to "a/b/c", which splits into three segments, so they are
  // rejected.
  if (std::get<std::vector<std::string>>(checked) != segments) {
    return RuntimeError::serialization_error("invalid actor path: segments do not match its text");
  }
  return ActorPath(std::move(segments));
}

std::ostream& operator<<(std::ostream& os, const ActorPath& path) { return os << path.as_str(); }

}  // namespace korvane::actor
