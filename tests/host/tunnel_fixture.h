// Tunnel ops through the host on the fake shell: a main window and a viewer whose page deliveries
// the test reads back, closed at the end as the shell would close it.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "desktunnel/manager.h"
#include "host_fixture.h"

namespace testsupport {

using nlohmann::json;
using namespace std::chrono_literals;

// The objects delivered to one window's page (the tunnel messages), in order.
inline std::vector<json> delivered(int32_t win) {
  std::vector<json> out;
  for (const auto& c : fake::callsOf("deskDeliver"))
    if (c.args[0] == std::to_string(win)) out.push_back(json::parse(c.args[1]));
  return out;
}

class TunnelTest : public HostTest {
 protected:
  void SetUp() override {
    mainWin = openMain();
    viewer = openViewer("s1");
    ASSERT_NE(viewer, 0);
  }

  // Closes the viewer as the shell reports it and waits until every task of its tunnels ended, so
  // that none outlives the host.
  void TearDown() override {
    if (h->wins.contains(viewer)) {
      std::weak_ptr<desktunnel::Manager> tun = h->wins[viewer].tun;
      h->windowClosed(viewer);
      for (int i = 0; i < 1000 && !tun.expired(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(tun.expired()) << "tunnel tasks still running after the window closed";
    }
  }

  void send(int32_t win, const json& msg) { h->onMessage(win, msg.dump()); }
  using HostTest::send;

  // Waits for the nth delivery of kind t to the viewer and returns it.
  json waitFor(const std::string& t, size_t n = 1) {
    for (int i = 0; i < 1000; ++i) {
      size_t k = 0;
      for (auto& m : delivered(viewer))
        if (m.value("t", "") == t && ++k == n) return m;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no " << t << " #" << n;
    return {};
  }

  size_t count(const std::string& t) {
    size_t k = 0;
    for (auto& m : delivered(viewer)) k += m.value("t", "") == t;
    return k;
  }

  int32_t mainWin = 0, viewer = 0;
};

}  // namespace testsupport
