#include <gtest/gtest.h>

#include "core/transport/http2/transport.hpp"
#include "nodes.hpp"
#include "support/log_capture.hpp"

namespace korvane::test {
namespace {

// Whether a fresh listener can take the address at once.
bool can_bind(const SocketAddr& addr) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(addr.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(addr, ec);
  if (!ec) acceptor.listen(16, ec);
  return !ec;
}

// The node program run with one option: its exit status and standard output.
std::pair<int, std::string> run_program(const std::string& option) {
  const std::string command = std::string(KORVANE_NODE_PROGRAM) + " " + option + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return {-1, ""};
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  const int status = pclose(out);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// --help and -h print the usage and succeed; an unknown option still fails
// with status 2 and prints nothing on standard output.
TEST(NodeProgram, HelpPrintsTheUsageAndUnknownOptionsFail) {
  for (const char* option : {"--help", "-h"}) {
    SCOPED_TRACE(option);
    const auto [status, out] = run_program(option);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(out.starts_with("usage: korvane_node ")) << out;
    EXPECT_NE(out.find("--listen ADDR"), std::string::npos) << out;
  }
  const auto [status, out] = run_program("--bogus");
  EXPECT_EQ(status, 2);
  EXPECT_EQ(out, "");
}

TEST(NodeStartup, StandaloneNodeRunsGossipOnTheBoundPortWithItsSystemActor) {
  LogCapture log;
  Node node(gossip_node());
  ASSERT_TRUE(node);
  EXPECT_EQ(node.addr().address().to_string(), "127.0.0.1");
  EXPECT_NE(node.addr().port(), 0);
  const auto text = log.take();
  EXPECT_NE(text.find("Starting HTTP/2 server"), std::string::npos);
  EXPECT_NE(text.find(to_string(node.addr())), std::string::npos);
  EXPECT_EQ(text.find("beyond loopback"), std::string::npos) << text;
  ASSERT_NE(node.gossip(), nullptr);
  EXPECT_EQ(node.backend()->local_addr(), node.addr());
  EXPECT_EQ(system::local_actor_names(*node), std::vector<std::string>{"system/core"});
  EXPECT_TRUE(node->local_actor_ref_by_name("system/core").has_value());
  EXPECT_EQ(node.instances_of("system/core"), std::vector<NodeId>{node.id()});
  const auto pong = nlohmann::json::parse(reply_text(node.ask("system/core", "", R"({"type":"Ping"})")));
  EXPECT_EQ(pong["type"], "Pong");
  EXPECT_EQ(pong["node_id"], node.id().to_decimal());
}

TEST(NodeStartup, HeadModeFollowsTheHeadAddress) {
  Node head(head_mode_node(std::nullopt));
  ASSERT_TRUE(head);
  ASSERT_NE(head.head_backend(), nullptr);
  EXPECT_TRUE(head.head_backend()->is_head());

  // Given a head address, a node that is also marked as head is its worker.
  auto config = head_mode_node(head.addr());
  config.is_head_node = true;
  config.seed_nodes = {unused_port()};  // ignored in head mode
  Node worker(std::move(config));
  ASSERT_TRUE(worker);
  ASSERT_NE(worker.head_backend(), nullptr);
  EXPECT_FALSE(worker.head_backend()->is_head());
  EXPECT_TRUE(eventually([&] { return head.members().size() == 2; }));
  EXPECT_EQ(worker.members().size(), 2u);  // synchronised once before creation returned
}

TEST(NodeStartup, UnreachableSeedsLeaveAGossipNodeAlone) {
  Node node(gossip_node({unused_port()}));
  ASSERT_TRUE(node);
  EXPECT_EQ(node.members().size(), 1u);
}

// A creation that fails stops what it started: nothing keeps the port, so the
// next attempt on the same port succeeds.
TEST(NodeStartup, FailedCreationLeavesThePortFree) {
  struct Case {
    const char* name;
    bool hold_port;                 // another listener holds the port during the attempt
    bool dead_head;                 // the node is a worker of a head that does not listen
    std::string_view error_prefix;  // of the failure's display text
  };
  const Case cases[] = {
      {"port in use", true, false, "Runtime error: "},
      {"head unreachable", false, true, "Runtime error: Connection failed to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SocketAddr port = unused_port();
    auto config = c.dead_head ? head_mode_node(unused_port()) : gossip_node();
    config.addr = port;
    std::optional<boost::asio::io_context> io;
    std::optional<boost::asio::ip::tcp::acceptor> holder;
    if (c.hold_port) {
      io.emplace();
      holder.emplace(*io, port);
    }
    auto failed = run(ActorSystem::create(config));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().display().starts_with(c.error_prefix)) << failed.error().display();
    holder.reset();
    EXPECT_TRUE(can_bind(port));
    if (!c.dead_head) {
      Node again(config);
      EXPECT_TRUE(again);
      EXPECT_EQ(again.addr(), port);
    }
  }
}

// A node that has shut down and been let go of leaves nothing behind: its
// client, the client's connection pool and the pooled connections to a peer
// are freed, not kept by a background task for the rest of the process.
TEST(NodeStartup, ShutdownFreesTheClientItsPoolAndItsConnections) {
  using transport::http2::Http2Transport;
  std::weak_ptr<ActorSystem> systems[2];
  std::weak_ptr<transport::http2::Http2Client> client;
  std::weak_ptr<transport::http2::ConnectionPool> pool;
  std::weak_ptr<transport::http2::ClientConnection> connection;
  {
    std::optional<Node> a(gossip_node());
    std::optional<Node> b(gossip_node({a->addr()}));
    ASSERT_TRUE(eventually([&] { return a->alive_count() == 2 && b->alive_count() == 2; }));
    ASSERT_TRUE(a->spawn_echo("services/echo").ok());
    EXPECT_EQ(reply_text(b->ask("services/echo", "t", "x", a->id())), "x");
    systems[0] = (*a)->shared_from_this();
    systems[1] = (*b)->shared_from_this();
    const auto transport = std::dynamic_pointer_cast<Http2Transport>((*b)->transport());
    ASSERT_TRUE(transport);
    client = transport->client();
    pool = transport->client()->pool();
    auto lease = run(transport->client()->pool()->get_connection(a->addr()));
    ASSERT_TRUE(lease.ok()) << lease.error().display();
    connection = lease.value().get().shared_from_this();
  }
  const bool freed = eventually([&] {
    return systems[0].expired() && systems[1].expired() && client.expired() && pool.expired() && connection.expired();
  });
  EXPECT_TRUE(freed) << "systems " << systems[0].expired() << systems[1].expired() << ", client " << client.expired()
                     << ", pool " << pool.expired() << ", connection " << connection.expired();
}

}  // namespace
}  // namespace korvane::test
