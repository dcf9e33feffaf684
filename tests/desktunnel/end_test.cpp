// The end of a manager: every tunnel and connection closes, and once End returns no task of the
// manager runs or holds it, and none starts again.
#include <gtest/gtest.h>

#include "core/unique_fd.h"
#include "desktunnel/loopback.h"

namespace {

using namespace tunneltest;

TEST(TunnelEnd, ClosesEveryTunnelAndWaitsForItsTasks) {
  auto p = std::make_shared<Page>();
  auto m = newManager(p);
  m->Open("t1", "other", 3389, "", "");
  const int port = p->waitFor("tunnel-listening", 1, "id", "t1").value("local", 0);
  ASSERT_NE(port, 0);
  // One connection whose reader reads, one whose reader still waits for the page's ready.
  core::UniqueFd reading(dial(port));
  ASSERT_TRUE(reading);
  m->Ready(p->waitFor("tcp-open", 1).value("conn", ""));
  core::UniqueFd waiting(dial(port));
  ASSERT_TRUE(waiting);
  p->waitFor("tcp-open", 2);
  ASSERT_GT(m.use_count(), 1) << "no task holds the manager";

  m->End();
  EXPECT_EQ(m.use_count(), 1) << "a task of the manager still holds it";
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(p->of("tcp-close").size(), 2u);
  for (const core::UniqueFd* c : {&reading, &waiting}) {
    bool eof = false;
    readToEnd(c->get(), &eof);
    EXPECT_TRUE(eof);
  }

  // Requests afterwards are dropped, and an open gives its listener up at once.
  bool ran = false;
  m->Queue([&ran] { ran = true; });
  m->Open("t2", "other", 22, "", "");
  EXPECT_FALSE(ran);
  EXPECT_EQ(p->of("tunnel-listening").size(), 1u);
  EXPECT_EQ(m.use_count(), 1);
}

}  // namespace
