// Closing a tunnel while its connection carries data: once the page has been told "tcp-close",
// no "tcp-data" of that connection may follow. The reader may already hold a credit for its next
// chunk when the close comes from another task, so the test closes at many moments of a flow
// that never waits for credits. The same flow's acknowledgements race the reader's posts, so it
// also shows the window's in-flight count never going below zero.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "loopback.h"

namespace {

using namespace tunneltest;

TEST(TunnelClose, NoDataReachesThePageAfterTcpClose) {
  int late = 0;
  std::atomic<int> wrapped{0};
  for (int round = 0; round < 300; ++round) {
    std::mutex mu;
    bool closed = false;
    int listening = 0;
    std::string conn;
    std::condition_variable cv;
    auto m = std::make_shared<desktunnel::Manager>();
    m->Post = [&](const Message& msg) {
      const std::string t = msg.value("t", "");
      std::lock_guard lock(mu);
      if (t == "tunnel-listening") listening = msg.value("local", 0);
      if (t == "tcp-open") conn = msg.value("conn", "");
      if (t == "tcp-close") closed = true;
      if (t == "tcp-data" && closed) ++late;
      cv.notify_all();
    };
    m->Log = keptLogger(core::Logger::discarding());
    m->Open("a", "other", 22, "", "");
    const int fd = dial(listening);
    ASSERT_GE(fd, 0);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !conn.empty(); }));
    }
    m->Ready(conn);
    // The local client sends without pause and the page acknowledges without pause.
    std::atomic<bool> stop{false};
    std::thread client([&] {
      const std::string block(32768, 'x');
      while (!stop && sendAll(fd, block)) {
      }
    });
    // No more than one connection's credits' worth is ever in flight; more is the count wrapped
    // below zero, by an acknowledgement (or the close) taking a chunk off before it was counted.
    std::thread acks([&] {
      while (!stop) {
        m->Ack(conn);
        if (m->InFlight() > desktunnel::sendCredits * desktunnel::chunkSize) ++wrapped;
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (round * 37) % 800));
    m->Close("a");
    std::this_thread::sleep_for(2ms);
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    client.join();
    acks.join();
    ::close(fd);
    // A reader that was posting a chunk as the tunnel closed posts the "tcp-close" after it, as
    // late as a busy machine lets it: the round's hook must not outlive the round.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return closed; })) << "round " << round;
  }
  EXPECT_EQ(late, 0) << "tcp-data messages posted after tcp-close";
  EXPECT_EQ(wrapped.load(), 0) << "times the window's in-flight count was seen wrapped";
}

// The hooks are called with no lock held, so a page may answer from inside one, even with the
// close of the very connection whose chunk it is handed; the close still comes after the chunk.
TEST(TunnelClose, APageMayCloseFromInsideItsHook) {
  auto p = std::make_shared<Page>();
  auto m = newManager(p);
  p->onPost([w = std::weak_ptr<desktunnel::Manager>(m)](const Message& msg) {
    if (auto m = w.lock(); m && msg.value("t", "") == "tcp-data") m->Close("a");
  });
  m->Open("a", "other", 22, "", "");
  const int fd = dial(p->waitFor("tunnel-listening").value("local", 0));
  ASSERT_GE(fd, 0);
  const std::string conn = p->waitFor("tcp-open").value("conn", "");
  m->Ready(conn);
  ASSERT_TRUE(sendAll(fd, "hola"));
  EXPECT_EQ(p->waitFor("tcp-close"), (Message{{"t", "tcp-close"}, {"conn", conn}}));
  const auto got = p->snapshot();
  EXPECT_EQ(got.back().value("t", ""), "tcp-close");
  EXPECT_EQ(p->dataOf(conn), "hola");
  ::close(fd);
  m->CloseAll();
}

// A tunnel closed just as the loop admits a connection of it: the page hears of that connection
// either not at all, or its "tcp-open" first and then its "tcp-close". The close comes from a task
// that closes the tunnel as soon as the manager carries the connection, before or after it is
// announced.
TEST(TunnelClose, NeverBeforeTheConnectionsOpen) {
  for (int round = 0; round < 200; ++round) {
    auto p = std::make_shared<Page>();
    auto m = newManager(p);
    m->Open("a", "other", 22, "", "");
    const int port = p->waitFor("tunnel-listening").value("local", 0);
    std::thread closer([&] {
      while (!m->Carries("a")) std::this_thread::yield();
      m->Close("a");
    });
    const int fd = dial(port);
    ASSERT_GE(fd, 0);
    closer.join();
    bool eof = false;
    readToEnd(fd, &eof);
    EXPECT_TRUE(eof) << "round " << round;
    ::close(fd);
    m->End();
    std::vector<std::string> order;
    for (const auto& msg : p->snapshot())
      if (msg.contains("conn")) order.push_back(msg.value("t", ""));
    if (!order.empty()) {
      EXPECT_EQ(order, (std::vector<std::string>{"tcp-open", "tcp-close"})) << "round " << round;
    }
  }
}

}  // namespace
