// The local peer check against real loopback connections from this process, from a process that
// exited and from a process of another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/wait.h>

#include "desktunnel/loopback.h"
#include "desktunnel/peer.h"

namespace {

using namespace tunneltest;
using desktunnel::SameUser;

// A listener of the family on the address, with its port.
struct Server {
  int fd = -1;
  int port = 0;
  Server(int family, const char* ip) {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  ~Server() {
    if (fd >= 0) ::close(fd);
  }
  int accept() const { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

int dial6(int port, const char* ip) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET6, ip, &a.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts a child that connects to the port (as the user uid), reports through ready[0] and, when
// it is to stay, keeps its socket until the parent closes ready[1].
pid_t childClient(int port, uid_t uid, bool stay, int ready[2]) {
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(2);
    int fd = dial(port);
    char ok = fd >= 0 ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1) ::_exit(3);
    if (stay) {
      char c;
      if (::read(hold[0], &c, 1) < 0) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  ready[1] = hold[1];  // closing it lets the child go
  return pid;
}

TEST(SameUser, ClientsOfThisProcess) {
  struct Case {
    std::string name;
    int family;
    const char* listenOn;
    const char* dialTo;
    const char* from;  // the client's own address; empty: the system's choice
    bool want;
  };
  const Case cases[] = {
      {"IPv4 loopback", AF_INET, "127.0.0.1", "127.0.0.1", "", true},
      {"IPv4-mapped peer on a dual-stack listener", AF_INET6, "::", "127.0.0.1", "", true},
      {"client on another loopback address", AF_INET, "127.0.0.1", "127.0.0.1", "127.0.0.2", true},
      {"IPv6 client socket on a mapped address", AF_INET, "127.0.0.1", "::ffff:127.0.0.1", "", true},
      {"IPv6 loopback", AF_INET6, "::1", "::1", "", false},
  };
  // Rows that need IPv6 where the machine has none (no IPv6 sockets, or no ::1 to listen on) are
  // skipped, after the rows that can run.
  std::string noIPv6;
  for (const auto& c : cases) {
    const bool dials6 = std::string(c.dialTo).find(':') != std::string::npos;
    Server s(c.family, c.listenOn);
    if (s.fd < 0 && (c.family == AF_INET6 || dials6)) {
      noIPv6 += (noIPv6.empty() ? "" : ", ") + c.name;
      continue;
    }
    if (s.fd < 0) {
      ADD_FAILURE() << c.name << ": no listener";
      continue;
    }
    int client = dials6 ? dial6(s.port, c.dialTo) : dial(s.port, c.dialTo, c.from);
    if (client < 0 && dials6) {
      noIPv6 += (noIPv6.empty() ? "" : ", ") + c.name;
      continue;
    }
    ASSERT_GE(client, 0) << c.name;
    int accepted = s.accept();
    EXPECT_EQ(SameUser(accepted), c.want) << c.name;
    // The check looks for exactly this connection: other ports do not match.
    EXPECT_EQ(desktunnel::ownsLoopbackSocket(s.port, s.port), 0) << c.name;
    ::close(accepted);
    ::close(client);
  }
  EXPECT_FALSE(SameUser(-1));
  int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(SameUser(udp));
  ::close(udp);
  if (!noIPv6.empty()) GTEST_SKIP() << "IPv6 is not available here: " << noIPv6;
}

// The ways the check can read the kernel's TCP table, each of which must give the same answers.
// A protocol number sock_diag has no handler for stands for a kernel without TCP diagnostics,
// which answers every lookup with "no such entry" and refuses every dump.
constexpr uint8_t noDiagnostics = 253;
struct Tables {
  std::string name;
  desktunnel::SocketTables from;
  bool reads;  // false: no table can be read, so nothing is ever found
};
const Tables allTables[] = {
    {"netlink, else /proc/net", {}, true},
    {"netlink alone", {true, false, IPPROTO_TCP}, true},
    {"/proc/net alone", {false, true, IPPROTO_TCP}, true},
    {"a kernel without TCP diagnostics", {true, true, noDiagnostics}, true},
    {"a kernel without TCP diagnostics, netlink alone", {true, false, noDiagnostics}, false},
};

TEST(SameUser, LookupAndTableWalkAgree) {
  Server s(AF_INET, "127.0.0.1");
  int client = dial(s.port);
  int accepted = s.accept();
  sockaddr_in own{};
  socklen_t len = sizeof own;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&own), &len);
  const int clientPort = ntohs(own.sin_port);
  const uint32_t addr = own.sin_addr.s_addr;
  struct Case {
    std::string name;
    int peerPort, localPort;
    uint32_t addr;
    int32_t want;
  };
  const Case cases[] = {
      {"looked up", clientPort, s.port, addr, 1},
      {"table walked", clientPort, s.port, 0, 1},
      {"looked up, another listener port", clientPort, 1, addr, 0},
      {"table walked, another listener port", clientPort, 1, 0, 0},
      {"looked up, wrong client address", clientPort, s.port, htonl(0x7f000002), 0},
  };
  for (const auto& t : allTables)
    for (const auto& c : cases)
      EXPECT_EQ(desktunnel::ownsLoopbackSocket(c.peerPort, c.localPort, c.addr, t.from), t.reads ? c.want : 0)
          << t.name << ": " << c.name;
  ::close(accepted);
  ::close(client);
}

TEST(SameUser, NonLoopbackPeer) {
  // A local address that is not on the loopback network, if the machine has one.
  std::string ip;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i && ip.empty(); i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
      char text[INET_ADDRSTRLEN];
      ip = inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    }
    ::freeifaddrs(list);
  }
  if (ip.empty()) GTEST_SKIP() << "no IPv4 address outside 127.0.0.0/8 on this machine";
  Server s(AF_INET, ip.c_str());
  ASSERT_GE(s.fd, 0);
  int client = dial(s.port, ip.c_str());
  ASSERT_GE(client, 0);
  int accepted = s.accept();
  EXPECT_FALSE(SameUser(accepted)) << "peer " << ip;
  ::close(accepted);
  ::close(client);
}

// The client's own port and address as the accepted socket sees them.
std::pair<int, uint32_t> peerOf(int accepted) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(accepted, reinterpret_cast<sockaddr*>(&a), &len);
  return {ntohs(a.sin_port), a.sin_addr.s_addr};
}

TEST(SameUser, OtherProcesses) {
  struct Case {
    std::string name;
    uid_t uid;
    bool stay;  // the child keeps its socket open while the check runs
    bool want;
  };
  // The process of another user comes last: starting it needs root, and without root the test
  // is skipped there, after the cases it could run.
  const uid_t other = ::getuid() == 65534 ? 65533 : 65534;
  const Case cases[] = {
      {"a child of this user", ::getuid(), true, true},
      {"a child that exited", ::getuid(), false, false},
      {"a child of user " + std::to_string(other), other, true, false},
  };
  Server s(AF_INET, "127.0.0.1");
  ASSERT_GE(s.fd, 0);
  for (const auto& c : cases) {
    if (c.uid != ::getuid() && ::getuid() != 0)
      GTEST_SKIP() << c.name << ": needs root to start a process of another user";
    int pipe[2];
    pid_t pid = childClient(s.port, c.uid, c.stay, pipe);
    ASSERT_GT(pid, 0);
    char ok = 0;
    ASSERT_EQ(::read(pipe[0], &ok, 1), 1) << c.name;
    ASSERT_EQ(ok, 'y') << c.name;
    if (!c.stay) ::waitpid(pid, nullptr, 0);
    int accepted = s.accept();
    EXPECT_EQ(SameUser(accepted), c.want) << c.name;
    const auto [port, addr] = peerOf(accepted);
    for (const auto& t : allTables)
      EXPECT_EQ(desktunnel::ownsLoopbackSocket(port, s.port, addr, t.from) == 1, t.reads && c.want)
          << t.name << ": " << c.name;
    ::close(accepted);
    ::close(pipe[0]);
    ::close(pipe[1]);
    if (c.stay) ::waitpid(pid, nullptr, 0);
  }
}

}  // namespace
