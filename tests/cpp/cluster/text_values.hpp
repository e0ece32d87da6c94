// Addresses and paths written as text in the cluster tests.
#pragma once

#include "core/actor/address.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster::text_values {

inline SocketAddr addr(const char* text) { return *parse_socket_addr(text); }
inline actor::ActorPath path(const char* text) { return actor::ActorPath::parse(text).value(); }

}  // namespace korvane::cluster::text_values
