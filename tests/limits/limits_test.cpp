// Pages against a low descriptor limit, in a binary of its own: whatever a page asks for,
// unfinished transfers, tunnel listeners and tunnel connections stay within the descriptor
// budget, what is beyond it is refused with the usual answers, and descriptors are left for the
// web engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sstream>
#include <vector>

#include "build_settings.h"
#include "core/base64.h"
#include "core/budget.h"
#include "desktunnel/loopback.h"
#include "host/bridge.h"
#include "host/tunnel_fixture.h"
#include "support/process_state.h"

namespace {

using testsupport::json;
using namespace std::chrono_literals;

// Set before main, so before anything takes a place in the budget: a common soft limit of 1024
// would do as well, only slower.
const rlim_t lowered = [] {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = std::min<rlim_t>(256, l.rlim_max);
  setrlimit(RLIMIT_NOFILE, &l);
  return l.rlim_cur;
}();

// How many more descriptors the process could open now.
int freeDescriptors() {
  std::vector<int> fds;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds.push_back(fd);
  for (int fd : fds) ::close(fd);
  return static_cast<int>(fds.size());
}

const std::string refused = "demasiados archivos y conexiones abiertos";
// Far more than the limit itself.
constexpr int asked = 1000;

class Limits : public testsupport::TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    ASSERT_EQ(lowered, 256u);
    budget = core::descriptorBudget();
    ASSERT_EQ(budget, core::descriptorBudgetFor(lowered));
  }

  // Closes the viewer and waits for its tunnels' tasks to end; then nothing holds a place.
  void closeViewer() {
    TunnelTest::TearDown();
    EXPECT_EQ(core::descriptorsTaken(), 0u);
  }

  size_t answered() { return count("tunnel-listening") + count("tunnel-error"); }

  size_t budget = 0;
};

TEST_F(Limits, UnfinishedTransfers) {
  for (int i = 0; i < asked; ++i)
    send(mainWin, {{"op", "save-begin"}, {"id", "f" + std::to_string(i)}, {"name", "x.txt"}, {"size", 10}});
  // Each transfer's file takes a place, and their folder, held open for all of them, one more.
  EXPECT_EQ(h->transfers.saves.size(), budget - 1);
  EXPECT_TRUE(logged(core::Level::warn, "no se puede guardar", {{"err", refused}}));
  EXPECT_GE(freeDescriptors(), static_cast<int>(lowered / 2)) << "descriptors left to the web engine";

  // A transfer beyond the budget was lost at its begin: its end fails as for any lost transfer.
  scripts();
  send(mainWin, {{"op", "save-end"}, {"id", "f" + std::to_string(asked - 1)}});
  settle();
  EXPECT_EQ(scripts(), std::vector<std::string>{
                           std::to_string(mainWin) + ": " +
                           pageScript::saveFailed("f" + std::to_string(asked - 1),
                                                  "no se ha podido crear el archivo en " + h->cfg.saveDir())});
  // The budget is one for transfers and tunnels.
  send(viewer, {{"op", "tunnel-open"}, {"id", "t"}, {"kind", "other"}, {"port", 22}});
  EXPECT_EQ(waitFor("tunnel-error"),
            (json{{"t", "tunnel-error"}, {"id", "t"}, {"text", "no se puede abrir un puerto local: " + refused}}));

  // Transfers within the budget go on, and each one that ends gives its place back.
  send(mainWin, {{"op", "save-chunk"}, {"id", "f0"}, {"data", core::base64::encode("hola")}});
  send(mainWin, {{"op", "save-end"}, {"id", "f0"}});
  settle();
  EXPECT_EQ(h->transfers.saved.size(), 1u);
  for (size_t i = 1; i < budget; ++i) send(mainWin, {{"op", "save-abort"}, {"id", "f" + std::to_string(i)}});
  EXPECT_EQ(core::descriptorsTaken(), 0u);
  send(viewer, {{"op", "tunnel-open"}, {"id", "t"}, {"kind", "other"}, {"port", 22}});
  EXPECT_GT(waitFor("tunnel-listening").value("local", 0), 0);
  closeViewer();
}

// A page that sends a million save-begins beyond the budget, each with a fresh id, grows the log by
// a few records instead of one each, and the other windows are still answered.
TEST_F(Limits, AFloodOfRefusedBeginsKeepsTheLogSmall) {
  for (size_t i = 0; i < budget; ++i)
    send(mainWin, {{"op", "save-begin"}, {"id", "f" + std::to_string(i)}, {"name", "x.txt"}, {"size", 10}});
  const size_t before = logText().size();
  for (int i = 0; i < 1000000; ++i)
    HostTest::send(mainWin, R"({"op":"save-begin","id":"g)" + std::to_string(i) + R"(","name":"x.txt","size":10})");
  const size_t grown = logText().size() - before;
  EXPECT_LE(grown, size_t{64} << 10) << "the log grew by " << grown << " bytes";
  EXPECT_TRUE(logged(core::Level::warn, "no se puede guardar", {{"err", refused}}));
  scripts();
  HostTest::send(viewer, R"({"op":"version"})");
  EXPECT_EQ(scripts(), std::vector<std::string>{std::to_string(viewer) + ": " + pageScript::version(build::version)});
  for (size_t i = 0; i < budget; ++i) send(mainWin, {{"op", "save-abort"}, {"id", "f" + std::to_string(i)}});
  closeViewer();
}

TEST_F(Limits, TunnelsAndConnections) {
  const int threadsBefore = testsupport::idleThreadCount();
  for (int i = 0; i < asked; ++i)
    send(viewer, {{"op", "tunnel-open"}, {"id", "t" + std::to_string(i)}, {"kind", "other"}, {"port", 22}});
  for (int i = 0; i < 2000 && answered() < asked; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(answered(), static_cast<size_t>(asked));
  // Each listener takes two places: its socket and the descriptor its waiting accept holds.
  EXPECT_EQ(count("tunnel-listening"), budget / 2);
  for (const auto& m : testsupport::delivered(viewer)) {
    if (m.value("t", "") == "tunnel-error") {
      EXPECT_EQ(m.value("text", ""), "no se puede abrir un puerto local: " + refused) << m.dump();
    }
  }
  EXPECT_GE(freeDescriptors(), static_cast<int>(lowered / 2)) << "descriptors left to the web engine";
  // One I/O loop for every listener of the window, besides what ran before; the requests ran one
  // at a time.
  EXPECT_LE(testsupport::threadCount(), threadsBefore + 2);

  // A listener's two places freed: the next two connections take them, those after them are
  // turned away, and logged once.
  int port = 0;
  for (const auto& m : testsupport::delivered(viewer))
    if (m.value("t", "") == "tunnel-listening" && m.value("id", "") == "t1") port = m.value("local", 0);
  ASSERT_GT(port, 0);
  send(viewer, {{"op", "tunnel-close"}, {"id", "t0"}});
  for (int i = 0; i < 1000 && core::descriptorsTaken() > budget - 2; ++i) std::this_thread::sleep_for(10ms);
  int carried[2];
  for (int i = 0; i < 2; ++i) {
    carried[i] = tunneltest::dial(port);
    ASSERT_GE(carried[i], 0);
    EXPECT_EQ(waitFor("tcp-open", i + 1).value("conn", ""), "c" + std::to_string(i + 1));
  }
  for (int i = 0; i < 5; ++i) {
    const int fd = tunneltest::dial(port);
    ASSERT_GE(fd, 0);
    bool eof = false;
    tunneltest::readToEnd(fd, &eof);
    EXPECT_TRUE(eof) << "a connection beyond the budget is closed";
    ::close(fd);
  }
  // The loop turns a connection away (and logs the first) before its end reaches the client: no
  // announcement of them can follow.
  EXPECT_EQ(count("tcp-open"), 2u);
  const std::string log = logText();
  size_t warnings = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    warnings += line.find("level=WARN msg=\"túnel: conexión rechazada\" desde=127.0.0.1:") != std::string::npos &&
                line.ends_with(" local=" + std::to_string(port) + " err=\"" + refused + "\"");
  EXPECT_EQ(warnings, 1u) << log;
  for (int fd : carried) ::close(fd);
  closeViewer();
}

}  // namespace
