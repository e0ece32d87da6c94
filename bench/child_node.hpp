// A serving node in a child process, for the benchmarks that ask across two
// processes: one actor at a path, plain or over mutual TLS, on 127.0.0.1.
//
// Children must be started before the runtime's threads exist (forking is
// safe only then); a child serves until its parent stops it or exits.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/actor/actor.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/message_handler.hpp"
#include "core/transport/http2/transport.hpp"

namespace korvane::bench {

inline transport::http2::Http2Config config_for(bool tls, const char* passphrase) {
  transport::http2::Http2Config config;
  if (tls) config.tls = transport::http2::TlsConfig::from_passphrase(passphrase).value();
  return config;
}

struct ChildSetup {
  std::function<system::ActorPtr()> make_actor;
  std::string path;
  bool tls = false;
  const char* passphrase = "";
};

// The serving process: a node with the actor at its path; writes its port to
// `out`, serves until `in` closes.
[[noreturn]] inline void serve(const ChildSetup& setup, int out, int in) {
  namespace h2 = transport::http2;
  auto transport =
      h2::Http2Transport::bind(*parse_socket_addr("127.0.0.1:0"), config_for(setup.tls, setup.passphrase)).value();
  system::ActorSystem::Components parts;
  parts.addr = transport->local_addr();
  parts.node_id = actor::NodeId::generate();
  parts.registry = std::make_shared<system::ActorRegistry>();
  parts.cluster = std::make_shared<cluster::ClusterSlot>();
  parts.transport = transport;
  auto node = system::ActorSystem::assemble(std::move(parts));
  auto spawned = runtime::block_on(
      node->spawn_internal(system::ActorSource(setup.make_actor()), actor::ActorPath::parse(setup.path).value(), {}));
  if (!spawned.ok()) std::_Exit(2);
  transport->serve(std::make_shared<system::SystemMessageHandler>(node), node->cancel_token());
  const std::string port = std::to_string(transport->local_addr().port()) + "\n";
  if (write(out, port.data(), port.size()) < 0) std::_Exit(3);
  char c;
  while (read(in, &c, 1) > 0) {
  }
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  std::uint16_t port = 0;
};

// The parent's ends of earlier children's pipes: a later child closes them,
// so that each child sees its own pipe close.
inline std::vector<int>& parent_ends() {
  static std::vector<int> ends;
  return ends;
}

inline Child start_child(const ChildSetup& setup) {
  int up[2];
  int down[2];
  if (pipe(up) != 0 || pipe(down) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(up[0]);
    close(down[1]);
    for (int fd : parent_ends()) close(fd);
    serve(setup, up[1], down[0]);
  }
  // Kept from the tools the parent starts, which would hold the pipe open.
  fcntl(down[1], F_SETFD, FD_CLOEXEC);
  parent_ends().push_back(down[1]);
  close(up[1]);
  close(down[0]);
  std::string line;
  char c;
  while (read(up[0], &c, 1) == 1 && c != '\n') line += c;
  close(up[0]);
  return Child{pid, down[1], static_cast<std::uint16_t>(std::stoi(line))};
}

inline void stop_child(Child& child) {
  close(child.to_child);
  int status = 0;
  waitpid(child.pid, &status, 0);
}

}  // namespace korvane::bench
