/*
 * Implements consistent hashing. Each selection derives a routing key from the headers, then from
 * fields in the request text, then from the text itself, hashes it with hash() and looks it up in
 * an ordered map from point hash to worker url. The ring is rebuilt inside selection whenever the
 * url list differs. Its points cover all given workers, healthy or not, so a key keeps its url
 * while that worker is down. When the named worker is unavailable or absent, selection falls back
 * to the first available position rather than walking the ring. reset holds ring_mutex_ before
 * urls_mutex_, and other methods hold one lock at a time.
 */
#include "core/policies/consistent_hash.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/policies/unicode.hpp"

namespace korvane::policies {
namespace {

constexpr std::string_view kTarget = "korvane_actor::policies::consistent_hash";

// Mixing constants for hash(). Every key's place on the ring depends on them, so changing them
// moves all keys.
constexpr std::uint64_t kMultiplier = 0xC6A4A7935BD1E995ULL;
constexpr int kShift = 47;
constexpr std::uint64_t kSeed = 0xF9F198EFULL;

// Header names that carry a routing key, in the order they are consulted.
constexpr std::string_view kKeyHeaders[] = {"x-session-id",     "x-user-id",        "x-tenant-id",
                                            "x-request-id",     "x-correlation-id", "x-trace-id"};

// Assembles eight bytes as little-endian whatever the host byte order, so hash values match across
// platforms. The caller guarantees eight readable bytes.
std::uint64_t read_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Returns a key from the first listed header that has a non-empty value, skipping empty values.
// The header name is part of the key, so the same value under x-user-id and under x-session-id
// lands on different points. Example: x-user-id "42" gives "header:x-user-id:42".
std::optional<std::string> key_from_headers(const Headers* headers) {
  if (headers == nullptr || headers->empty()) return std::nullopt;
  for (std::string_view name : kKeyHeaders) {
    auto it = headers->find(name);
    if (it == headers->end() || it->second.empty()) continue;
    KLOG_DEBUG(kTarget, fmt::format("Found session key in header '{}': {}", name, it->second));
    return fmt::format("header:{}:{}", name, it->second);
  }
  return std::nullopt;
}

// The text after the first `"session_params"` (or, failing that,
// `'session_params'`) that is followed by a colon: the text after that colon.
std::optional<std::string_view> after_session_params_colon(std::string_view text) {
  // Only the first occurrence of each pattern is examined. If that occurrence has no colon after
  // it, the single-quoted form is tried next.
  for (std::string_view pattern : {std::string_view("\"session_params\""), std::string_view("'session_params'")}) {
    std::size_t at = text.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string_view rest = trim_white_space_start(text.substr(at + pattern.size()));
    if (!rest.empty() && rest.front() == ':') return rest.substr(1);
  }
  return std::nullopt;
}

// The brace-delimited object starting at the first '{' of `text`, braces
// counted without regard to quotes.
std::optional<std::string_view> first_object(std::string_view text) {
  // Example: "{a:{b}}x" yields "{a:{b}}". An object that is never closed yields nothing.
  std::size_t open = text.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') {
      ++depth;
    } else if (text[i] == '}') {
      if (depth == 1) return text.substr(open, i - open + 1);
      --depth;
    }
  }
  return std::nullopt;
}

// Precedence: session_id inside the session_params object first, then user, session_id and user_id
// anywhere in the text. Each found value is prefixed with its kind.
std::optional<std::string> key_from_text(std::string_view text) {
  if (auto after = after_session_params_colon(text)) {
    if (auto object = first_object(*after)) {
      if (auto session = ConsistentHashPolicy::extract_field_value(*object, "session_id")) {
        return "session:" + *session;
      }
    }
  }
  if (auto user = ConsistentHashPolicy::extract_field_value(text, "user")) return "user:" + *user;
  if (auto session = ConsistentHashPolicy::extract_field_value(text, "session_id")) return "session:" + *session;
  if (auto user = ConsistentHashPolicy::extract_field_value(text, "user_id")) return "user:" + *user;
  return std::nullopt;
}

// Characters that end an unquoted value.
bool ends_bare_value(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == '}' || c == ']';
}

}  // namespace

std::uint64_t ConsistentHashPolicy::hash(std::string_view data) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t len = data.size();
  std::uint64_t h = kSeed ^ (static_cast<std::uint64_t>(len) * kMultiplier);

  // Example: 11 bytes give one full block (bytes 0 to 7) and a tail of 3 (bytes 8 to 10).
  const std::size_t blocks = len / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    std::uint64_t k = read_le64(bytes + i * 8);
    k *= kMultiplier;
    k ^= k >> kShift;
    k *= kMultiplier;
    h ^= k;
    h *= kMultiplier;
  }

  const unsigned char* tail = bytes + blocks * 8;
  const std::size_t remaining = len & 7;
  if (remaining != 0) {
    std::uint64_t t = 0;
    // Tail bytes are packed little-endian with the last byte highest, in the same order read_le64
    // uses.
    for (std::size_t i = remaining; i-- > 0;) t = (t << 8) | tail[i];
    h ^= t;
    h *= kMultiplier;
  }

  h ^= h >> kShift;
  h *= kMultiplier;
  h ^= h >> kShift;
  return h;
}

std::optional<std::string> ConsistentHashPolicy::extract_field_value(std::string_view text, std::string_view field) {
  // Patterns are tried in this order. For each pattern only its first occurrence in text counts,
  // and a miss moves on to the next pattern. The bare pattern can also match inside longer names,
  // which is accepted only when a colon follows.
  const std::string patterns[] = {fmt::format("\"{}\"", field), fmt::format("'{}'", field), std::string(field)};
  for (const std::string& pattern : patterns) {
    std::size_t at = text.find(pattern);
    if (at == std::string_view::npos) continue;
    std::string_view rest = trim_white_space_start(text.substr(at + pattern.size()));
    if (rest.empty() || rest.front() != ':') continue;
    rest = trim_white_space_start(rest.substr(1));
    if (rest.empty()) continue;
    const char first = rest.front();
    if (first == '"' || first == '\'') {
      // A quoted value ends at the next matching quote, and escapes are not recognised. Example:
      // 'user': 'bob' gives bob, and "" gives an empty string.
      std::size_t close = rest.find(first, 1);
      if (close == std::string_view::npos) continue;
      return std::string(rest.substr(1, close - 1));
    }
    std::size_t end = 0;
    while (end < rest.size() && !ends_bare_value(rest[end])) ++end;
    // A bare value needs at least one character. Example: user: alice, gives alice.
    if (end == 0) continue;
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

std::string ConsistentHashPolicy::routing_key(std::optional<std::string_view> request_text, const Headers* headers) {
  if (auto key = key_from_headers(headers)) return *key;
  // Absent text and empty text both become "request:", because empty text passes the size test
  // below, so they share one worker.
  if (!request_text) return "request:";
  if (!request_text->empty()) {
    if (auto key = key_from_text(*request_text)) return *key;
  }
  // Example: a 50-byte text without key fields becomes "request:" followed by the text, while a
  // 150-byte one becomes "request_hash:" followed by 16 hex digits of its hash.
  if (request_text->size() <= kMaxPlainKeyBytes) return fmt::format("request:{}", *request_text);
  return fmt::format("request_hash:{:016x}", hash(*request_text));
}

std::string ConsistentHashPolicy::debug_string() const {
  std::size_t points = 0;
  {
    std::shared_lock lock(ring_mutex_);
    points = hash_ring_.size();
  }
  std::shared_lock lock(urls_mutex_);
  std::string urls;
  for (const auto& url : ring_urls_) urls += fmt::format("{}\"{}\"", urls.empty() ? "" : ", ", url);
  return fmt::format("ConsistentHashPolicy {{ hash_ring: {} points, ring_urls: [{}] }}", points, urls);
}

void ConsistentHashPolicy::reset() {
  std::unique_lock ring_lock(ring_mutex_);
  hash_ring_.clear();
  std::unique_lock urls_lock(urls_mutex_);
  ring_urls_.clear();
  KLOG_INFO(kTarget, "Consistent hash policy reset - hash ring cleared");
}

void ConsistentHashPolicy::update_hash_ring(WorkerList workers) {
  {
    std::shared_lock lock(urls_mutex_);
    bool same = ring_urls_.size() == workers.size();
    // Any change in the order or membership of urls forces a rebuild.
    for (std::size_t i = 0; same && i < workers.size(); ++i) same = ring_urls_[i] == workers[i]->url();
    if (same) return;
  }

  std::vector<std::string> urls;
  urls.reserve(workers.size());
  // Built outside the locks and then swapped in, so readers block only for the swaps. If two
  // points hash equal, the later worker in list order keeps the point.
  std::map<std::uint64_t, std::string> ring;
  for (const auto& worker : workers) {
    urls.emplace_back(worker->url());
    for (std::size_t i = 0; i < kVirtualNodesPerWorker; ++i) {
      ring.insert_or_assign(hash(fmt::format("{}:{}", urls.back(), i)), urls.back());
    }
  }
  {
    std::unique_lock lock(ring_mutex_);
    hash_ring_.swap(ring);
  }
  {
    std::unique_lock lock(urls_mutex_);
    ring_urls_.swap(urls);
  }
  KLOG_INFO(kTarget, fmt::format("Updated consistent hash ring with {} workers and {} virtual nodes", workers.size(),
                                 kVirtualNodesPerWorker * workers.size()));
}

std::optional<std::string> ConsistentHashPolicy::find_worker_by_hash(const std::string& key,
                                                                     std::uint64_t key_hash) const {
  std::shared_lock lock(ring_mutex_);
  if (hash_ring_.empty()) return std::nullopt;
  // Takes the first point at or after the key's hash, and wraps to the first point past the last
  // one.
  auto it = hash_ring_.lower_bound(key_hash);
  if (it == hash_ring_.end()) it = hash_ring_.begin();
  KLOG_DEBUG(kTarget, fmt::format("Consistent hash: key='{}' hash={:016x} -> worker='{}'", key, key_hash, it->second));
  return it->second;
}

Selection ConsistentHashPolicy::select_worker_with_headers(WorkerList workers,
                                                           std::optional<std::string_view> request_text,
                                                           const Headers* headers) {
  std::vector<std::size_t> available = available_worker_indices(workers);
  if (available.empty()) return std::nullopt;

  // Rebuilt from all workers, not only the available ones.
  update_hash_ring(workers);

  const std::string key = routing_key(request_text, headers);
  KLOG_DEBUG(kTarget, fmt::format("Consistent hash: extracted key '{}'", key));

  std::optional<std::string> target = find_worker_by_hash(key, hash(key));
  // With no ring to consult, the first available worker is used.
  if (!target) return available.front();

  for (std::size_t i = 0; i < workers.size(); ++i) {
    const Worker& worker = *workers[i];
    if (worker.url() != *target) continue;
    // An unavailable target is not replaced by the next point on the ring, so its keys go to the
    // first available worker.
    if (worker.is_healthy() && worker.circuit_breaker_allows()) {
      KLOG_DEBUG(kTarget,
                 fmt::format("Consistent hash routing: key='{}' -> worker='{}' (index={})", key, *target, i));
      return i;
    }
    KLOG_DEBUG(kTarget, fmt::format("Target worker '{}' is unhealthy, falling back", *target));
    return available.front();
  }
  // Reached when the ring names a url that is not in this list.
  KLOG_DEBUG(kTarget, fmt::format("Target worker '{}' not found, falling back", *target));
  return available.front();
}

}  // namespace korvane::policies
