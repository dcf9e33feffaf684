// The reopen channel over its real socket in a temporary HOME: what it takes, what it drops, and
// who may reach it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "host/reopen.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

TEST(ReopenRequest, OnlyExactlyTheRequest) {
  const std::string longest(maxStartupID, 'x');
  const struct {
    std::string line;
    std::optional<ReopenRequest> want;
  } cases[] = {
      {"show 0 -\n", ReopenRequest{false, ""}},
      {"show 1 -\n", ReopenRequest{true, ""}},
      {"show 0 openbox-12-pc-ulvo-desk-0_TIME4567\n", ReopenRequest{false, "openbox-12-pc-ulvo-desk-0_TIME4567"}},
      {"show 1 " + longest + "\n", ReopenRequest{true, longest}},
      {"", std::nullopt},
      {"show 0 -", std::nullopt},  // no line feed
      {"show 2 -\n", std::nullopt},
      {"SHOW 0 -\n", std::nullopt},
      {"show\n", std::nullopt},
      {"show 0\n", std::nullopt},
      {"show 0 \n", std::nullopt},
      {"show  0 -\n", std::nullopt},
      {"show 0 a b\n", std::nullopt},
      {"show 0 a\tb\n", std::nullopt},
      {"show 0 \xc3\xb1\n", std::nullopt},
      {"show 0 -\r\n", std::nullopt},
      {"show 0 " + longest + "x\n", std::nullopt},
      {"quit\n", std::nullopt},
      {std::string("show 0 -\0\n", 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseReopen(c.line), c.want) << "line: " << c.line;
  // A request's own line always reads back; an id that does not fit goes as none.
  for (const ReopenRequest& r : {ReopenRequest{true, "tok"}, ReopenRequest{false, ""}})
    EXPECT_EQ(parseReopen(reopenLine(r)), r);
  EXPECT_EQ(reopenLine({false, "a b"}), "show 0 -\n");
  EXPECT_EQ(reopenLine({false, longest + "x"}), "show 0 -\n");
}

// A served channel whose requests are recorded; `show` takes a while when asked to, as a main
// thread busy elsewhere would.
class ReopenChannel : public testsupport::HomeTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(core::mkdirAll(core::dataDir(), 0700), std::nullopt);
    auto listener = listenForReopen();
    ASSERT_TRUE(listener) << listener.error().text();
    serveReopen(tasks, std::move(*listener), [s = shown](const ReopenRequest& r) {
      std::lock_guard lock(s->mu);
      s->requests.push_back(r);
      s->cv.notify_all();
    });
  }
  std::vector<ReopenRequest> requests() {
    std::lock_guard lock(shown->mu);
    return shown->requests;
  }
  bool waitRequests(size_t n) {
    std::unique_lock lock(shown->mu);
    return shown->cv.wait_for(lock, 20s, [&] { return shown->requests.size() >= n; });
  }
  std::string socketPath() const { return core::dataDir() + "/ulvo-desk.sock"; }

  // A connection to the channel, which sends `bytes` and then reads whatever comes back until
  // the channel closes it.
  std::string exchange(const std::string& bytes) {
    int fd = dial();
    if (fd < 0) return "(no connection)";
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  }
  sockaddr_un address() const {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath().c_str());
    return a;
  }
  int dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = address();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  struct Record {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ReopenRequest> requests;
  };
  // Shared with the task.
  std::shared_ptr<Record> shown = std::make_shared<Record>();
  core::TaskGroup tasks;  // the channel's, stopped and joined before the test's HOME goes
};

TEST_F(ReopenChannel, TheSecondStartsRequestIsShownAndAnswered) {
  EXPECT_EQ(testsupport::modeOf(socketPath()), 0600);
  EXPECT_EQ(askToReopen({false, ""}), std::nullopt);
  EXPECT_EQ(askToReopen({true, "tok_TIME42"}), std::nullopt);
  EXPECT_EQ(requests(), (std::vector<ReopenRequest>{{false, ""}, {true, "tok_TIME42"}}));
}

TEST_F(ReopenChannel, AnythingElseIsClosedUnansweredAndDoesNothing) {
  const std::string cases[] = {
      "",
      "hola\n",
      "show 0 -",  // ended before its line feed
      "show 3 -\n",
      "show 0 dos palabras\n",
      std::string(4096, 'x'),
      std::string(100000, '\n'),
      "show 0 " + std::string(maxStartupID + 1, 'x') + "\n",
  };
  for (const auto& bytes : cases) EXPECT_EQ(exchange(bytes), "") << "sent: " << bytes.substr(0, 40);
  // A peer that sends nothing and keeps its end open is given up on; the next one is served.
  int silent = dial();
  ASSERT_GE(silent, 0);
  EXPECT_EQ(exchange("show 0 -\n"), "ok\n");
  ::close(silent);
  EXPECT_EQ(requests(), (std::vector<ReopenRequest>{{false, ""}}));
}

// A peer that sends its request a byte at a time, slower than the channel's deadline, and forty
// that send nothing each hold only their own connection: the second start is shown and answered
// meanwhile, and the slow peer is cut at its deadline, unanswered.
TEST_F(ReopenChannel, SlowAndIdlePeersHoldOnlyTheirOwn) {
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(dial());
    ASSERT_GE(idle.back(), 0);
  }
  std::string slowGot = "(not read)";
  std::thread slow([&] {
    const int fd = dial();
    for (char c : std::string("show 1 -\n")) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(300ms);
    }
    slowGot.clear();
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) slowGot.append(buf, static_cast<size_t>(n));
    ::close(fd);
  });
  EXPECT_EQ(askToReopen({false, ""}), std::nullopt);
  EXPECT_EQ(requests(), (std::vector<ReopenRequest>{{false, ""}}));
  slow.join();
  EXPECT_EQ(slowGot, "") << "the slow peer was answered";
  EXPECT_EQ(requests(), (std::vector<ReopenRequest>{{false, ""}}));
  for (int fd : idle) ::close(fd);
}

TEST_F(ReopenChannel, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user";
  // The folders keep other users out by themselves; opened here so that only the peer check
  // stands in the way.
  for (const std::string& folder :
       {home.path(), home.path() + "/.local", home.path() + "/.local/share", core::dataDir()})
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
  ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  // The child runs system calls only: the channel's thread may hold a lock of this process.
  const sockaddr_un a = address();
  constexpr char request[] = "show 0 -\n";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    (void)!::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[64];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) (void)!::write(answer[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(answer[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "") << "the other user was answered";
  // The channel goes on serving this user.
  EXPECT_EQ(askToReopen({false, ""}), std::nullopt);
  EXPECT_EQ(requests(), (std::vector<ReopenRequest>{{false, ""}}));
}

class ReopenSocket : public testsupport::HomeTest {};

// The socket of an instance that ended is in the way of the next one, which removes it; with
// nobody listening the second start is told so. A HOME too long for a socket path works alike.
TEST_F(ReopenSocket, LeftoverSocketsAndLongHomes) {
  for (const std::string& sub : {std::string(), "/" + std::string(100, 'h') + "/" + std::string(100, 'o')}) {
    const std::string home = std::getenv("HOME") + sub;
    setenv("HOME", home.c_str(), 1);
    ASSERT_EQ(core::mkdirAll(core::dataDir(), 0700), std::nullopt);
    EXPECT_TRUE(askToReopen({false, ""})) << "nobody listens yet";
    {
      auto ended = listenForReopen();
      ASSERT_TRUE(ended) << ended.error().text();
    }
    struct stat st;
    ASSERT_EQ(::stat((core::dataDir() + "/ulvo-desk.sock").c_str(), &st), 0);
    core::Status refused = askToReopen({false, ""});
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->text().find("connect "), std::string::npos) << refused->text();
    auto listener = listenForReopen();
    ASSERT_TRUE(listener) << listener.error().text();
    auto done = std::make_shared<std::atomic<int>>(0);
    core::TaskGroup tasks;
    serveReopen(tasks, std::move(*listener), [done](const ReopenRequest&) { ++*done; });
    EXPECT_EQ(askToReopen({false, ""}), std::nullopt) << home.size();
    EXPECT_EQ(done->load(), 1);
  }
}

}  // namespace
