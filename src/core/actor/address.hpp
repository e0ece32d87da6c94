// Identifiers of actors and nodes, and the named paths of actors.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/record.hpp"
#include "core/result.hpp"
#include "core/u128.hpp"

namespace korvane::actor {

namespace detail {
// Shared shape of the two 128-bit identifiers; Tag keeps them distinct types.
template <class Tag>
class Id128 {
 public:
  constexpr Id128() = default;
  constexpr explicit Id128(korvane::u128 value) : value_(value) {}

  // A fresh random version-4 UUID.
  static Id128 generate() { return Id128(random_uuid_v4()); }
  // Any standard UUID text form; absent for anything else.
  static std::optional<Id128> parse(std::string_view text) {
    auto v = parse_uuid(text);
    if (!v) return std::nullopt;
    return Id128(*v);
  }

  constexpr korvane::u128 value() const noexcept { return value_; }
  std::string to_decimal() const { return korvane::to_decimal(value_); }

  void write_record(RecordWriter& w) const { w.u128(value_); }
  static Result<Id128> read_record(RecordReader& r) {
    auto v = r.u128();
    if (!v) return std::move(v).error();
    return Id128(*v);
  }

  friend constexpr bool operator==(Id128, Id128) = default;
  friend constexpr auto operator<=>(Id128 a, Id128 b) { return a.value_ <=> b.value_; }

 private:
  korvane::u128 value_ = 0;
};
struct ActorIdTag {};
struct NodeIdTag {};
}  // namespace detail

using ActorId = detail::Id128<detail::ActorIdTag>;
using NodeId = detail::Id128<detail::NodeIdTag>;

// 32 lowercase hexadecimal digits.
std::string to_string(ActorId id);
// "0" for the value 0, otherwise 32 lowercase hexadecimal digits.
std::string to_string(NodeId id);
std::ostream& operator<<(std::ostream& os, ActorId id);
std::ostream& operator<<(std::ostream& os, NodeId id);

// Ways a path text can be refused.
enum class AddressParseError {
  InvalidScheme,
  InvalidFormat,
  NamedPathTooShort,
  EmptySegment,
  InvalidCharacter,
  PathTooLong,
  SegmentTooLong,
  ReservedNamespace,
};

std::string to_string(AddressParseError e);
// An InvalidActorPath runtime error carrying the refusal's message.
KorvaneError to_error(AddressParseError e);

inline constexpr std::size_t kMaxPathBytes = 256;
inline constexpr std::size_t kMaxSegmentBytes = 64;

// A named path of two or more segments, such as "system/core".
class ActorPath {
 public:
  // Validates a user path; the first segment "system" is reserved.
  static Result<ActorPath> parse(std::string_view text);
  // The form check alone.
  static std::variant<std::vector<std::string>, AddressParseError> validate_path_components(
      std::string_view text);
  static bool is_valid_segment(std::string_view segment);
  // For paths the system builds itself, from segments that passed the form check.
  static ActorPath from_segments(std::vector<std::string> segments);

  const std::vector<std::string>& segments() const noexcept { return segments_; }
  const std::string& as_str() const noexcept { return text_; }

  // A 64-bit count followed by each segment as a string.
  void write_record(RecordWriter& w) const;
  static Result<ActorPath> read_record(RecordReader& r);

  friend bool operator==(const ActorPath& a, const ActorPath& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const ActorPath& a, const ActorPath& b) { return a.text_ <=> b.text_; }

 private:
  explicit ActorPath(std::vector<std::string> segments);

  std::vector<std::string> segments_;
  std::string text_;
};

std::ostream& operator<<(std::ostream& os, const ActorPath& path);

}  // namespace korvane::actor

template <class Tag>
struct std::hash<korvane::actor::detail::Id128<Tag>> {
  std::size_t operator()(korvane::actor::detail::Id128<Tag> id) const noexcept {
    return korvane::U128Hash{}(id.value());
  }
};

// Ids format as their text forms.
template <class Tag>
struct fmt::formatter<korvane::actor::detail::Id128<Tag>> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(korvane::actor::detail::Id128<Tag> id, Context& ctx) const {
    const std::string text = korvane::actor::to_string(id);
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};

template <>
struct std::hash<korvane::actor::ActorPath> {
  std::size_t operator()(const korvane::actor::ActorPath& p) const noexcept {
    return std::hash<std::string>{}(p.as_str());
  }
};
