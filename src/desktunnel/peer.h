// The local peer check: a tunnel connection is admitted only when the program at its other end
// runs under this process's real user id.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace desktunnel {

// For an accepted socket: true when both ends are TCP, the peer is an IPv4 (or IPv4-mapped)
// loopback address in 127.0.0.0/8, and ownsLoopbackSocket finds the peer's socket in a process of
// this user. Anything else, IPv6 peers included, is false.
bool SameUser(int fd);

// Where ownsLoopbackSocket reads the kernel's TCP table: sock_diag netlink, and the text tables
// /proc/net/tcp and tcp6 only where netlink cannot answer (no netlink, or a kernel without TCP
// diagnostics). Tests select one path alone.
struct SocketTables {
  bool netlink = true;
  bool procNet = true;
  // The protocol sock_diag is asked about. A test names one the kernel has no diagnostics for,
  // to be answered as a kernel without TCP diagnostics answers.
  uint8_t diagProtocol = IPPROTO_TCP;
};

// 1 when the kernel's TCP table has a socket whose own port is peerPort and whose remote end is
// 127.0.0.1 at localPort (the client end of exactly one connection to a listener on localPort),
// that a process still holds and that a process running as getuid() created (the owner the table
// records: the creator's file-system user id, which is its effective one), else 0. Every failure
// counts as no match: a socket no process holds any more (its program closed it or ended: FIN_WAIT,
// TIME_WAIT), a socket another user created (root's included, unless this process is root), any
// read error, a table that cannot be read. The client's own address (network byte order), when
// given, must match as well, and lets the kernel look the socket up at once instead of listing
// its table.
int32_t ownsLoopbackSocket(int32_t peerPort, int32_t localPort, uint32_t peerAddr = 0, const SocketTables& from = {});

}  // namespace desktunnel
