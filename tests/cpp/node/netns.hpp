// A network namespace linked to this process's namespace by a veth pair, for
// tests that cut a node off the network: a node run inside the namespace
// falls silent, but stays alive, when the link goes down.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "core/socket_addr.hpp"

extern char** environ;

namespace korvane::test {

struct CommandResult {
  int status = -1;     // the exit status; -1 when the command could not run or ran out of time
  std::string errors;  // what it wrote to standard error
  bool ok() const { return status == 0; }
};

// Runs a command (found on PATH) to its end, or kills it after the limit.
inline CommandResult run_command(const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  CommandResult result;
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    result.errors = "pipe failed";
    return result;
  }
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(err[1]);
  if (spawned != 0) {
    close(err[0]);
    result.errors = "cannot run " + args[0] + ": " + std::strerror(spawned);
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd fd{err[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(pid, SIGKILL);
      result.errors += "(ran out of time)";
      break;
    }
    char buffer[256];
    const auto n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.errors.append(buffer, static_cast<std::size_t>(n));
  }
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && result.errors.find("(ran out of time)") == std::string::npos) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// A namespace "kv<pid>x<n>" holding one end of a veth pair on a private /30
// of 10.0.0.0/8: this side has the first host address, the namespace side the
// second. The namespace, the pair and whatever still runs inside go with the
// object. Namespaces left behind by a test process that died are removed by
// the next one.
class VethNamespace {
 public:
  // The namespace, or the reason why this machine does not allow one.
  static std::variant<std::unique_ptr<VethNamespace>, std::string> create() {
    if (!run_command({"ip", "-V"}).ok()) return std::string("iproute2 (the ip command) is not installed");
    remove_abandoned();
    static std::atomic<int> counter{0};
    const std::string stem = "kv" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    std::unique_ptr<VethNamespace> ns(new VethNamespace(stem));
    auto added = run_command({"ip", "netns", "add", ns->name_});
    if (!added.ok()) {
      ns->created_ = false;
      return "cannot create a network namespace (needs root or CAP_NET_ADMIN): " + added.errors;
    }
    const std::string host_cidr = ns->host_ip_.to_string() + "/30";
    const std::string peer_cidr = ns->peer_ip_.to_string() + "/30";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", ns->host_if_, "type", "veth", "peer", "name", ns->peer_if_, "netns", ns->name_},
        {"ip", "addr", "add", host_cidr, "dev", ns->host_if_},
        {"ip", "link", "set", ns->host_if_, "up"},
        {"ip", "-n", ns->name_, "addr", "add", peer_cidr, "dev", ns->peer_if_},
        {"ip", "-n", ns->name_, "link", "set", ns->peer_if_, "up"},
        {"ip", "-n", ns->name_, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      auto done = run_command(step);
      if (!done.ok()) return "cannot set up the veth pair (" + step[1] + " " + step[2] + "): " + done.errors;
    }
    return ns;
  }

  ~VethNamespace() {
    if (!created_) return;
    for (const pid_t pid : pids_inside(name_)) ::kill(pid, SIGKILL);
    (void)run_command({"ip", "netns", "del", name_});
    // Normally gone with the namespace; left over only if something inside
    // still holds it.
    (void)run_command({"ip", "link", "del", host_if_});
  }
  VethNamespace(const VethNamespace&) = delete;
  VethNamespace& operator=(const VethNamespace&) = delete;

  const std::string& name() const { return name_; }
  SocketAddr host(unsigned short port = 0) const { return SocketAddr(host_ip_, port); }
  SocketAddr peer(unsigned short port = 0) const { return SocketAddr(peer_ip_, port); }
  // The command that runs a program inside the namespace (it execs the program).
  std::vector<std::string> launcher() const { return {"ip", "netns", "exec", name_}; }

  // Takes the namespace side of the link down: traffic between the two sides
  // stops without a word to either. restore() brings it up again.
  bool cut() const { return run_command({"ip", "-n", name_, "link", "set", peer_if_, "down"}).ok(); }
  bool restore() const { return run_command({"ip", "-n", name_, "link", "set", peer_if_, "up"}).ok(); }

 private:
  explicit VethNamespace(const std::string& stem) : name_(stem), host_if_(stem + "h"), peer_if_(stem + "p") {
    const std::uint32_t base = free_subnet();
    host_ip_ = boost::asio::ip::address_v4(base + 1);
    peer_ip_ = boost::asio::ip::address_v4(base + 2);
  }

  // A random /30 under 10.128.0.0/9 that no address of this namespace is in.
  static std::uint32_t free_subnet() {
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<std::uint32_t> pick(0, (1u << 21) - 1);
    for (;;) {
      const std::uint32_t base = (10u << 24) | (1u << 23) | (pick(rng) << 2);
      bool taken = false;
      ifaddrs* list = nullptr;
      if (getifaddrs(&list) == 0) {
        for (auto* a = list; a != nullptr; a = a->ifa_next) {
          if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
          const auto ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
          taken = taken || (ip & ~3u) == base;
        }
        freeifaddrs(list);
      }
      if (!taken) return base;
    }
  }

  static std::vector<pid_t> pids_inside(const std::string& name) {
    std::vector<pid_t> pids;
    // "ip netns pids" writes to standard output; read it through a file.
    char path[] = "/tmp/kv-netns-pids-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return pids;
    close(fd);
    (void)run_command({"sh", "-c", "ip netns pids \"$0\" > \"$1\"", name, path});
    std::ifstream in(path);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    std::remove(path);
    return pids;
  }

  // Namespaces of test processes that are gone, with what runs inside them.
  static void remove_abandoned() {
    static const std::regex ours("kv([0-9]+)x[0-9]+");
    DIR* dir = opendir("/run/netns");
    if (dir == nullptr) return;
    std::vector<std::string> abandoned;
    while (const dirent* entry = readdir(dir)) {
      std::cmatch match;
      if (!std::regex_match(entry->d_name, match, ours)) continue;
      const pid_t owner = static_cast<pid_t>(std::stol(match[1].str()));
      if (::kill(owner, 0) != 0 && errno == ESRCH) abandoned.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const auto& name : abandoned) {
      for (const pid_t pid : pids_inside(name)) ::kill(pid, SIGKILL);
      (void)run_command({"ip", "netns", "del", name});
      (void)run_command({"ip", "link", "del", name + "h"});
    }
  }

  std::string name_, host_if_, peer_if_;
  boost::asio::ip::address_v4 host_ip_, peer_ip_;
  bool created_ = true;
};

}  // namespace korvane::test
