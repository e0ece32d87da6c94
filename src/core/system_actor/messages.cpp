/*
 * Decodes system-actor requests from JSON text and writes replies by hand. decode_system_message
 * parses with a callback that refuses deep nesting and records the first repeated top-level key,
 * then decode_object picks the request by its "type" and reads its fields through Members. Replies
 * go through Writer, which appends compact JSON and tracks whether the next member needs a comma;
 * each reply type writes "type" first and its other members in a fixed order.
 */
#include "core/system_actor/messages.hpp"

#include <optional>
#include <unordered_set>

#include <fmt/format.h>

namespace korvane::system_actor {
namespace {

using nlohmann::json;

// Every decoding failure, from the parser or from a field check, becomes a serialization error
// carrying this text.
KorvaneError format_error(std::string text) { return RuntimeError::serialization_error(std::move(text)); }

// Reads the members of one request object; values of any type are moved out.
class Members {
 public:
  // Holds a reference: the object must outlive it, and take_any changes it.
  explicit Members(json& object) : object_(object) {}

  Result<std::string> string(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end()) return format_error(fmt::format("missing field `{}`", key));
    if (!it->is_string()) return format_error(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
  }
  Result<bool> boolean(const char* key, bool fallback) const {
    auto it = object_.find(key);
    // An absent key gives the fallback, so a missing "public" means true; a present key of another
    // type is an error.
    if (it == object_.end()) return fallback;
    if (!it->is_boolean()) return format_error(fmt::format("invalid type for `{}`: expected a boolean", key));
    return it->get<bool>();
  }
  // A member present with any type, null included, is accepted here.
  Result<json> take_any(const char* key, bool required) {
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) return format_error(fmt::format("missing field `{}`", key));
      // An absent optional value becomes JSON null, which is what CreateActor.params holds when
      // absent.
      return json(nullptr);
    }
    // Moving leaves the key in the object with a null value; decode_object reads each key at most
    // once, so nothing sees the moved-from value.
    return std::move(*it);
  }

 private:
  json& object_;
};

Result<SystemMessage> decode_object(json& object) {
  // Arrays, strings, numbers and null at the top level are refused before any field is read.
  if (!object.is_object()) return format_error("invalid type: expected a JSON object");
  Members m(object);
  auto type = m.string("type");
  if (!type) return std::move(type).error();

  // Fields are checked in order and the first failure is returned; members that the chosen type
  // does not read are not checked at all.
  if (*type == "CreateActor") {
    auto actor_type = m.string("actor_type");
    if (!actor_type) return std::move(actor_type).error();
    auto name = m.string("name");
    if (!name) return std::move(name).error();
    auto params = m.take_any("params", false);
    if (!params) return std::move(params).error();
    auto is_public = m.boolean("public", true);
    if (!is_public) return std::move(is_public).error();
    return SystemMessage(CreateActor{std::move(*actor_type), std::move(*name), std::move(*params), *is_public});
  }
  if (*type == "StopActor" || *type == "GetActor") {
    auto name = m.string("name");
    if (!name) return std::move(name).error();
    if (*type == "StopActor") return SystemMessage(StopActor{std::move(*name)});
    return SystemMessage(GetActor{std::move(*name)});
  }
  if (*type == "ListActors") return SystemMessage(ListActors{});
  if (*type == "GetMetrics") return SystemMessage(GetMetrics{});
  if (*type == "GetNodeInfo") return SystemMessage(GetNodeInfo{});
  if (*type == "HealthCheck") return SystemMessage(HealthCheck{});
  if (*type == "Ping") return SystemMessage(Ping{});
  if (*type == "Extension") {
    auto handler = m.string("handler");
    if (!handler) return std::move(handler).error();
    auto payload = m.take_any("payload", true);
    if (!payload) return std::move(payload).error();
    return SystemMessage(Extension{std::move(*handler), std::move(*payload)});
  }
  // Any other type string, including a differently cased one, fails with its value quoted.
  return format_error(fmt::format("unknown variant `{}`", *type));
}

// A small writer of compact JSON in a fixed member order.
class Writer {
 public:
  Writer() { out_.reserve(128); }

  Writer& open() {
    out_.push_back('{');
    first_ = true;
    return *this;
  }
  Writer& close() {
    out_.push_back('}');
    first_ = false;
    return *this;
  }
  Writer& key(std::string_view k) {
    // The comma goes before every member except the first of the current object or array.
    if (!first_) out_.push_back(',');
    first_ = false;
    string_value(k);
    out_.push_back(':');
    return *this;
  }
  Writer& string(std::string_view k, std::string_view v) {
    key(k);
    string_value(v);
    return *this;
  }
  Writer& raw(std::string_view k, std::string_view v) {
    key(k);
    out_ += v;
    return *this;
  }
  Writer& number(std::string_view k, std::uint64_t v) { return raw(k, std::to_string(v)); }
  // Opens a nested value after key(); the next member follows a comma.
  Writer& nested_open(char c) {
    out_.push_back(c);
    first_ = true;
    return *this;
  }
  Writer& nested_close(char c) {
    out_.push_back(c);
    first_ = false;
    return *this;
  }
  // Array elements are not written through key(), so the caller passes whether this is the first
  // element.
  Writer& element_separator(bool first) {
    if (!first) out_.push_back(',');
    return *this;
  }
  void string_value(std::string_view v) {
    // nlohmann's dump escapes the string, and with the replace handler invalid UTF-8 is
    // substituted rather than thrown.
    out_ += json(std::string(v)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  // One flag, not a stack: after a nested value closes, the next member of the enclosing object
  // always gets a comma.
  bool first_ = true;
};

void write_actor_info_members(Writer& w, const ActorInfo& info) {
  // actor_id goes out raw, as a bare decimal number, unlike the quoted decimal ids in other
  // replies.
  w.string("name", info.name)
      .raw("actor_id", info.actor_id.to_decimal())
      .string("actor_type", info.actor_type)
      .number("uptime_secs", info.uptime_secs);
  w.key("metadata").nested_open('{');
  // std::map writes the metadata keys in sorted order.
  for (const auto& [k, v] : info.metadata) w.string(k, v);
  w.nested_close('}');
}

}  // namespace

Result<SystemMessage> decode_system_message(std::string_view text) {
  // Nesting deeper than this is refused while reading, before it can cost a
  // deep recursion anywhere later.
  struct TooDeep {};
  std::unordered_set<std::string> seen;
  std::optional<std::string> duplicate;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    // Throwing from the callback is the only way to stop the parser early; TooDeep is caught below
    // and reported with the limit.
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= static_cast<int>(kMaxRequestDepth)) {
      throw TooDeep{};
    }
    // Depth 1 holds the keys of the request object itself; keys of nested objects may repeat, and
    // only the first repeat is kept.
    if (depth == 1 && event == json::parse_event_t::key && !duplicate) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  json parsed;
  try {
    // Parsing the whole range refuses anything but whitespace after the value, throwing a
    // json::exception.
    parsed = json::parse(text.begin(), text.end(), callback);
  } catch (const TooDeep&) {
    return format_error(fmt::format("nesting deeper than {} levels", kMaxRequestDepth));
  } catch (const json::exception& e) {
    return format_error(e.what());
  }
  // Checked only after a full parse, so a syntax error anywhere in the text wins over a duplicate
  // key.
  if (duplicate) return format_error(fmt::format("duplicate field `{}`", *duplicate));
  return decode_object(parsed);
}

std::string encode_system_response(const SystemResponse& response) {
  Writer w;
  // The outer object is opened and closed around the visit; each branch writes only its members.
  w.open();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, response::Ok>) {
          w.string("type", "Ok");
        } else if constexpr (std::is_same_v<T, response::Error>) {
          w.string("type", "Error").string("message", r.message);
        } else if constexpr (std::is_same_v<T, response::ActorCreated>) {
          w.string("type", "ActorCreated")
              .string("actor_id", r.actor_id.to_decimal())
              .string("name", r.name)
              .string("node_id", r.node_id.to_decimal());
          w.key("methods").nested_open('[');
          for (std::size_t i = 0; i < r.methods.size(); ++i) {
            // element_separator(i == 0) puts a comma before every element but the first: methods a
            // and b give ["a","b"].
            w.element_separator(i == 0).string_value(r.methods[i]);
          }
          w.nested_close(']');
        } else if constexpr (std::is_same_v<T, response::ActorList>) {
          w.string("type", "ActorList");
          w.key("actors").nested_open('[');
          for (std::size_t i = 0; i < r.actors.size(); ++i) {
            // open() resets the flag so each actor's "name" starts without a comma; after close()
            // the next element still gets its comma from element_separator.
            w.element_separator(i == 0).open();
            write_actor_info_members(w, r.actors[i]);
            w.close();
          }
          w.nested_close(']');
        } else if constexpr (std::is_same_v<T, ActorInfo>) {
          w.string("type", "ActorInfo");
          write_actor_info_members(w, r);
        } else if constexpr (std::is_same_v<T, response::Metrics>) {
          w.string("type", "Metrics")
              .number("actors_count", r.actors_count)
              .number("messages_total", r.messages_total)
              .number("actors_created", r.actors_created)
              .number("actors_stopped", r.actors_stopped)
              .number("uptime_secs", r.uptime_secs);
        } else if constexpr (std::is_same_v<T, response::NodeInfo>) {
          w.string("type", "NodeInfo")
              .string("node_id", r.node_id.to_decimal())
              .string("addr", r.addr)
              .number("uptime_secs", r.uptime_secs);
        } else if constexpr (std::is_same_v<T, response::Health>) {
          w.string("type", "Health")
              .string("status", r.status)
              .number("actors_count", r.actors_count)
              .number("uptime_secs", r.uptime_secs);
        } else if constexpr (std::is_same_v<T, response::Pong>) {
          w.string("type", "Pong").string("node_id", r.node_id.to_decimal()).number("timestamp", r.timestamp);
        }
      },
      response);
  w.close();
  return w.take();
}

}  // namespace korvane::system_actor
