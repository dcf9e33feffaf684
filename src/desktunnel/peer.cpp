// The local peer check on Linux: the client socket is looked up in the kernel's TCP table (sock_diag
// netlink, or /proc/net/tcp where netlink cannot answer), which says who owns it and whether a
// process still holds it.
#include "desktunnel/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.h"

namespace desktunnel {
namespace {

constexpr uint32_t loopback = 0x7f000001;

// True for 127.0.0.0/8, given in network byte order.
bool isLoopback(uint32_t be) { return (ntohl(be) >> 24) == 127; }

// The four 32-bit words of an IPv6 address that carries an IPv4 one (::ffff:a.b.c.d).
bool isMapped(const uint32_t w[4]) { return w[0] == 0 && w[1] == 0 && w[2] == htonl(0xffff); }

// The IPv4 address of a table entry's address words (network byte order): the first word, or the
// last one of an IPv4-mapped IPv6 address; 0 for any other IPv6 address.
uint32_t v4Of(bool v6, const uint32_t a[4]) { return v6 ? (isMapped(a) ? a[3] : 0) : a[0]; }

// One client-end candidate in the TCP table: the socket whose own port is peerPort (and own
// address peerAddr, when that is known: not 0) and whose remote end is 127.0.0.1:localPort.
// Sockets without an inode never qualify: a socket no process holds any more (its program closed
// it or ended, and it lingers in FIN_WAIT or TIME_WAIT) has none.
struct Wanted {
  int peerPort, localPort;
  uint32_t peerAddr;
  bool matches(bool v6, const uint32_t src[4], const uint32_t dst[4], int sport, int dport, int state,
               uint64_t inode) const {
    if (inode == 0 || state == TCP_TIME_WAIT || state == TCP_LISTEN) return false;
    if (sport != peerPort || dport != localPort) return false;
    if (peerAddr != 0 && v4Of(v6, src) != peerAddr) return false;
    return v4Of(v6, dst) == htonl(loopback);
  }
};

// What sock_diag made of one request.
enum class Diag {
  answered,      // the answers, if any, went to `take`
  noSuchSocket,  // a lookup of one socket found none, or the kernel has no handler to look with
  unavailable,   // no netlink, a refused request, or a dump the kernel could not make
};

// Each thread's netlink socket, made at its first request and kept, so a loop that checks every
// connection it accepts spends no socket on each. Every request has a number of its own: an answer
// to an earlier one, left unread by a request that gave up, is skipped. A socket that failed is
// closed, and the next request makes a new one.
struct DiagSocket {
  core::UniqueFd fd;
  uint32_t seq = 0;
};

Diag askDiag(DiagSocket& nl, const inet_diag_req_v2& r, bool dump,
             const std::function<void(const inet_diag_msg&)>& take);

Diag sockDiag(const inet_diag_req_v2& r, bool dump, const std::function<void(const inet_diag_msg&)>& take) {
  thread_local DiagSocket nl;
  if (!nl.fd) nl.fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.fd) return Diag::unavailable;
  const Diag d = askDiag(nl, r, dump, take);
  if (d == Diag::unavailable) nl.fd.reset();
  return d;
}

Diag askDiag(DiagSocket& nl, const inet_diag_req_v2& r, bool dump,
             const std::function<void(const inet_diag_msg&)>& take) {
  const uint32_t seq = ++nl.seq;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  req.h.nlmsg_seq = seq;
  req.r = r;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.fd.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Diag::unavailable;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = ::recv(nl.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Diag::unavailable;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        // A dump the kernel could not make ends with its error here (ENOENT without a handler
        // for the protocol), not with an error message.
        int err = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof err)) std::memcpy(&err, NLMSG_DATA(h), sizeof err);
        return err == 0 ? Diag::answered : Diag::unavailable;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof *e)) return Diag::unavailable;
        return !dump && e->error == -ENOENT ? Diag::noSuchSocket : Diag::unavailable;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      take(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      if (!dump) return Diag::answered;
    }
  }
}

void takeMatch(const Wanted& w, const inet_diag_msg& d, std::vector<uid_t>& out) {
  if (w.matches(d.idiag_family == AF_INET6, d.id.idiag_src, d.id.idiag_dst, ntohs(d.id.idiag_sport),
                ntohs(d.id.idiag_dport), d.idiag_state, d.idiag_inode))
    out.push_back(d.idiag_uid);
}

// The kernel's own lookup of the client socket by its four addresses and ports: one hash probe
// instead of a walk of the whole table. It finds IPv4-mapped IPv6 sockets too.
Diag exactSocket(const Wanted& w, uint8_t protocol, std::vector<uid_t>& out) {
  inet_diag_req_v2 r{};
  r.sdiag_family = AF_INET;
  r.sdiag_protocol = protocol;
  r.idiag_states = ~0u;
  r.id.idiag_sport = htons(static_cast<uint16_t>(w.peerPort));
  r.id.idiag_dport = htons(static_cast<uint16_t>(w.localPort));
  r.id.idiag_src[0] = w.peerAddr;
  r.id.idiag_dst[0] = htonl(loopback);
  r.id.idiag_cookie[0] = r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return sockDiag(r, false, [&](const inet_diag_msg& d) { takeMatch(w, d, out); });
}

// Every socket of one family in the states a client end can be in.
Diag dumpSockets(int family, const Wanted& w, uint8_t protocol, std::vector<uid_t>& out) {
  inet_diag_req_v2 r{};
  r.sdiag_family = static_cast<uint8_t>(family);
  r.sdiag_protocol = protocol;
  r.idiag_states = 0xfff & ~((1u << TCP_LISTEN) | (1u << TCP_TIME_WAIT));
  return sockDiag(r, true, [&](const inet_diag_msg& d) { takeMatch(w, d, out); });
}

// True when the kernel has a diagnostics handler for the protocol: a dump of no states at all
// lists nothing and walks nothing where there is one, and fails where there is none.
bool hasHandler(uint8_t protocol) {
  inet_diag_req_v2 r{};
  r.sdiag_family = AF_INET;
  r.sdiag_protocol = protocol;
  r.idiag_states = 0;
  return sockDiag(r, true, [](const inet_diag_msg&) {}) == Diag::answered;
}

// The candidates from sock_diag; nullopt where it cannot say.
std::optional<std::vector<uid_t>> netlinkSockets(const Wanted& w, uint8_t protocol) {
  std::vector<uid_t> out;
  if (w.peerAddr != 0) {
    switch (exactSocket(w, protocol, out)) {
      case Diag::answered: return out;
      case Diag::noSuchSocket:
        // A kernel without TCP diagnostics says the same as one that found no such socket: only
        // a kernel known to have them is believed.
        if (hasHandler(protocol)) return out;
        return std::nullopt;
      case Diag::unavailable: break;
    }
  }
  out.clear();
  if (dumpSockets(AF_INET, w, protocol, out) != Diag::answered ||
      dumpSockets(AF_INET6, w, protocol, out) != Diag::answered)
    return std::nullopt;
  return out;
}

// The same search in one of the text tables.
bool procNetSockets(const char* path, bool v6, const Wanted& w, std::vector<uid_t>& out) {
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  char line[512];
  bool ok = std::fgets(line, sizeof line, f) != nullptr;  // header
  while (ok && std::fgets(line, sizeof line, f)) {
    char local[64], remote[64];
    unsigned state = 0;
    unsigned long uid = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line, "%*d: %63s %63s %x %*s %*s %*s %lu %*d %llu", local, remote, &state, &uid, &inode) != 5) {
      ok = false;
      break;
    }
    // Addresses are the kernel's words in hexadecimal, each as it lies in memory, then ":port".
    uint32_t src[4] = {}, dst[4] = {};
    unsigned sport = 0, dport = 0;
    const size_t words = v6 ? 4 : 1;
    std::string_view r(remote), l(local);
    if (r.size() != words * 8 + 5 || l.size() != words * 8 + 5) {
      ok = false;
      break;
    }
    for (size_t i = 0; i < words; ++i) {
      std::from_chars(r.data() + i * 8, r.data() + i * 8 + 8, dst[i], 16);
      std::from_chars(l.data() + i * 8, l.data() + i * 8 + 8, src[i], 16);
    }
    std::from_chars(r.data() + words * 8 + 1, r.data() + r.size(), dport, 16);
    std::from_chars(l.data() + words * 8 + 1, l.data() + l.size(), sport, 16);
    if (w.matches(v6, src, dst, static_cast<int>(sport), static_cast<int>(dport), static_cast<int>(state), inode))
      out.push_back(static_cast<uid_t>(uid));
  }
  ok = ok && !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The owners of the candidates in the tables `from` names, IPv4 and IPv4-mapped IPv6 alike (the
// user whose process created each socket); nullopt when no table could be read whole.
std::optional<std::vector<uid_t>> clientOwners(const Wanted& w, const SocketTables& from) {
  if (from.netlink) {
    if (auto found = netlinkSockets(w, from.diagProtocol)) return found;
  }
  if (!from.procNet) return std::nullopt;
  std::vector<uid_t> out;
  // A kernel without IPv6 has no tcp6 table, and no mapped sockets either.
  const bool noIPv6 = ::access("/proc/net/tcp6", F_OK) != 0 && errno == ENOENT;
  if (!procNetSockets("/proc/net/tcp", false, w, out) || (!noIPv6 && !procNetSockets("/proc/net/tcp6", true, w, out)))
    return std::nullopt;
  return out;
}

}  // namespace

// The owner the kernel records for a socket is the user whose process created it, and a socket no
// process holds has no inode: the table alone says whether a program of this user is at the other
// end, with no walk of every process's descriptors.
int32_t ownsLoopbackSocket(int32_t peerPort, int32_t localPort, uint32_t peerAddr, const SocketTables& from) {
  auto owners = clientOwners(Wanted{peerPort, localPort, peerAddr}, from);
  if (!owners) return 0;
  const uid_t me = ::getuid();
  for (uid_t uid : *owners)
    if (uid == me) return 1;
  return 0;
}

bool SameUser(int fd) {
  int type = 0, proto = 0;
  socklen_t n = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &n) != 0 || type != SOCK_STREAM) return false;
  n = sizeof proto;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &n) != 0 || proto != IPPROTO_TCP) return false;
  sockaddr_storage local{}, remote{};
  socklen_t ll = sizeof local, rl = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rl) != 0)
    return false;
  int localPort = 0, peerPort = 0;
  if (local.ss_family == AF_INET) localPort = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  else if (local.ss_family == AF_INET6) localPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  else return false;
  uint32_t peer = 0;
  if (remote.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&remote);
    peer = a->sin_addr.s_addr;
    peerPort = ntohs(a->sin_port);
  } else if (remote.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&remote);
    uint32_t w[4];
    std::memcpy(w, &a->sin6_addr, sizeof w);
    if (!isMapped(w)) return false;
    peer = w[3];
    peerPort = ntohs(a->sin6_port);
  } else {
    return false;
  }
  if (!isLoopback(peer)) return false;
  return ownsLoopbackSocket(peerPort, localPort, peer) == 1;
}

}  // namespace desktunnel
