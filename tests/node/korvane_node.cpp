// A node as a process of its own, for tests that kill or pause a real node.
//
//   korvane_node [--listen ADDR] [--seed ADDR]... [--head ADDR] [--is-head]
//                [--passphrase TEXT] [--echo NAME]... [--<timing>-ms N]...
//
// Once the node runs it prints "listening ADDR NODE_ID" on standard output (the
// bound address, so a listen port of 0 is resolved) and runs until SIGTERM or
// SIGINT, which shut it down and end the process with status 0. An echo actor
// answers every message with the message itself; NAME without a slash is
// registered under "actors/NAME". Logging follows KORVANE_INIT_TRACING and
// KORVANE_LOG, as in the module.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <pthread.h>

#include "core/log_filter.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/spawn_builder.hpp"

namespace {

using namespace korvane;
using std::chrono::milliseconds;

// Each message comes back to its sender unchanged, which lets a test check that a remote actor on
// this node is reachable.
class EchoActor final : public actor::Actor {
 public:
  runtime::Task<Result<actor::Message>> receive(actor::Message message, actor::ActorContext&) override {
    co_return std::move(message);
  }
};

// Printed to standard error after a problem by usage(), and to standard output by --help or -h.
constexpr const char* kUsage =
    "usage: korvane_node [--listen ADDR] [--seed ADDR]... [--head ADDR] [--is-head]\n"
    "                    [--passphrase TEXT] [--echo NAME]... [--<timing>-ms N]...\n"
    "\n"
    "Runs one node until SIGTERM or SIGINT; prints \"listening ADDR NODE_ID\" once it runs.\n"
    "  --listen ADDR          address to listen on (port 0 picks a free port)\n"
    "  --seed ADDR            a seed node of the gossip cluster (repeatable)\n"
    "  --head ADDR            the head node to join as a worker\n"
    "  --is-head              run as the head node\n"
    "  --passphrase TEXT      mutual TLS with certificates derived from TEXT\n"
    "  --echo NAME            an echo actor at NAME (\"actors/NAME\" without a slash; repeatable)\n"
    "  timings in milliseconds: --gossip-interval-ms --failure-check-ms --join-retry-ms\n"
    "    --seed-rejoin-ms --pfail-ms --fail-ms --tombstone-ms --removal-ms --recovery-ms\n"
    "    --sync-ms --heartbeat-ms --heartbeat-timeout-ms --connect-timeout-ms --request-timeout-ms\n"
    "  --help, -h             print this text and exit\n";

// Exits with status 2, apart from 1 for a node that fails to start or stop and 0 for help or a
// clean stop. Since it never returns, callers such as address() may use the parsed value right
// after the check.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "korvane_node: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

// The dereference below runs only when parsing succeeded, because usage() ends the process
// otherwise.
SocketAddr address(const std::string& text) {
  auto addr = parse_socket_addr(text);
  if (!addr) usage("not a socket address: " + text);
  return *addr;
}

// Accepts only a whole base-10 number above zero: "250" gives 250 ms, while "250ms" stops at 'm'
// so *end is not '\0', and "0", "-5" and "" all fail the check and exit through usage().
milliseconds millis(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value <= 0) usage("not a positive number of milliseconds: " + text);
  return milliseconds(value);
}

// The echo names are kept apart from the config because their actors can only be spawned once the
// system exists.
struct Settings {
  system::SystemConfig config;
  std::vector<std::string> echo_names;
};

// Each flag other than --is-head, --help and -h takes the next argument as its value. Repeating
// --seed or --echo adds another entry; repeating any other flag keeps the last value.
Settings parse(int argc, char** argv) {
  Settings s;
  auto& config = s.config;
  auto& gossip = config.gossip_config;
  // The head-node settings are created on first use, so they exist only when a head timing flag
  // was given.
  auto head = [&]() -> system::HeadNodeConfig& {
    if (!config.head_node_config) config.head_node_config.emplace();
    return *config.head_node_config;
  };
  // TLS is applied once after the loop, so --passphrase may come before or after the flags it
  // should cover.
  std::string passphrase;
  bool tls = false;
  using Setter = std::function<void(const std::string&)>;
  // The setters write through references to s, config, gossip, passphrase and tls, all of which
  // outlive the loop below.
  const std::map<std::string, Setter> options = {
      {"--listen", [&](const std::string& v) { config.addr = address(v); }},
      {"--seed", [&](const std::string& v) { config.seed_nodes.push_back(address(v)); }},
      {"--head", [&](const std::string& v) { config.head_addr = address(v); }},
      {"--passphrase", [&](const std::string& v) { passphrase = v, tls = true; }},
      {"--echo", [&](const std::string& v) { s.echo_names.push_back(v); }},
      {"--gossip-interval-ms", [&](const std::string& v) { gossip.gossip_interval = millis(v); }},
      {"--failure-check-ms", [&](const std::string& v) { gossip.failure_check_interval = millis(v); }},
      {"--join-retry-ms", [&](const std::string& v) { gossip.join_retry_delay = millis(v); }},
      {"--seed-rejoin-ms", [&](const std::string& v) { gossip.seed_rejoin_interval = millis(v); }},
      {"--pfail-ms", [&](const std::string& v) { gossip.pfail_timeout = millis(v); }},
      {"--fail-ms", [&](const std::string& v) { gossip.fail_timeout = millis(v); }},
      {"--tombstone-ms", [&](const std::string& v) { gossip.tombstone_timeout = millis(v); }},
      {"--removal-ms", [&](const std::string& v) { gossip.removal_timeout = millis(v); }},
      {"--recovery-ms", [&](const std::string& v) { gossip.recovery_window = millis(v); }},
      {"--sync-ms", [&](const std::string& v) { head().sync_interval = millis(v); }},
      {"--heartbeat-ms", [&](const std::string& v) { head().heartbeat_interval = millis(v); }},
      {"--heartbeat-timeout-ms", [&](const std::string& v) { head().heartbeat_timeout = millis(v); }},
      {"--connect-timeout-ms", [&](const std::string& v) { config.http2_config.connect_timeout = millis(v); }},
      {"--request-timeout-ms", [&](const std::string& v) { config.http2_config.request_timeout = millis(v); }},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Help ends the run at once with status 0; flags before it have been read, flags after it are
    // never looked at.
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (flag == "--is-head") {
      config.is_head_node = true;
      continue;
    }
    const auto option = options.find(flag);
    // An unknown flag ends the run with status 2.
    if (option == options.end()) usage("unknown option " + flag);
    // A value-taking flag given last, as in "korvane_node --listen", has nothing to read and ends
    // the run here.
    if (i + 1 == argc) usage("missing value of " + flag);
    // The value is taken as it stands even if it starts with "--", so "--head --is-head" fails as
    // "not a socket address: --is-head".
    option->second(argv[++i]);
  }
  if (tls) {
    // with_tls consumes the config and returns either a new one or an error; the error text goes
    // to usage().
    auto secured = std::move(config).with_tls(passphrase);
    if (!secured.ok()) usage(secured.error().display());
    config = std::move(secured).value();
  }
  return s;
}

// Echo actors are spawned one after another in the given order, and the first failed path or spawn
// becomes the result. A name without a slash gets "actors/" in front, so "ping" becomes
// "actors/ping", while "svc/ping" is used as given.
runtime::Task<Result<std::shared_ptr<system::ActorSystem>>> start(Settings settings) {
  auto created = co_await system::ActorSystem::create(std::move(settings.config));
  if (!created.ok()) co_return created;
  auto node = created.value();
  for (const auto& name : settings.echo_names) {
    auto path = actor::ActorPath::parse(name.find('/') == std::string::npos ? "actors/" + name : name);
    if (!path.ok()) co_return std::move(path).error();
    system::ActorPtr echo = std::make_unique<EchoActor>();
    auto spawned = co_await system::spawning(*node).path(std::move(path).value()).spawn(std::move(echo));
    if (!spawned.ok()) co_return std::move(spawned).error();
  }
  co_return node;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before the runtime's threads start, so that they inherit the mask
  // and only the wait below takes these signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Bad arguments end the process here, before logging is set up or any node is created.
  auto settings = parse(argc, argv);
  log::init_from_environment();
  auto node = runtime::block_on(start(std::move(settings)));
  if (!node.ok()) {
    std::fprintf(stderr, "korvane_node: %s\n", node.error().display().c_str());
    return 1;
  }
  const auto& system = node.value();
  // The address printed is the one the system reports, not the --listen text. The flush makes the
  // line reach a reading test at once, even when standard output is a pipe and so fully buffered.
  std::printf("listening %s %s\n", to_string(system->addr()).c_str(), actor::to_string(system->node_id()).c_str());
  std::fflush(stdout);

  int signal = 0;
  // With both signals blocked in every thread, they stay pending until this call takes one instead
  // of ending the process. Which signal arrived is not used.
  sigwait(&stop_signals, &signal);
  // A failed shutdown exits with status 1 after printing its error.
  auto stopped = runtime::block_on(system::shutdown(*system));
  if (!stopped.ok()) {
    std::fprintf(stderr, "korvane_node: %s\n", stopped.error().display().c_str());
    return 1;
  }
  return 0;
}
