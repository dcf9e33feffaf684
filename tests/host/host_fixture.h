// A host on the fake shell in a fresh HOME, its log in a file the test can read back, and helpers
// to drive it through onMessage as the shell would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/task.h"
#include "host/host.h"
#include "shell/fake/fake_shell.h"
#include "support/temp_home.h"

namespace testsupport {

inline constexpr const char* kConsoleURL = "https://soporte.tarsi.example/tecnico";
inline constexpr const char* kConsoleOrigin = "https://soporte.tarsi.example";

class HostTest : public ::testing::Test {
 protected:
  HostTest() {
    fake::reset();
    fake::setOrigin(kConsoleOrigin);
    logPath = home.path() + "/test.log";
    log = core::Logger::openFile(logPath);
    h = std::make_unique<host>(*log, loadConfig(), kConsoleURL, kConsoleOrigin);
    // The update schedule that goOnReady starts waits here until the host ends, so no test
    // reaches out to the build's console; the update tests hand in a clock and pauses of their own.
    h->upd.sleep = [](std::chrono::seconds, std::stop_token stop) {
      return core::pause(stop, std::chrono::hours(24 * 365));
    };
    theHost = h.get();
  }
  ~HostTest() override {
    // Saves still queued would write into the next test's HOME.
    settle();
    fake::drain();
    // The host's end waits for every task it started (the update schedule that goOnReady starts,
    // tunnel tasks), so none reaches the host or its logger afterwards.
    h.reset();
    theHost = nullptr;
    log->close();
  }

  // Opens the main window as the shell's launch does; returns its id.
  int32_t openMain() {
    h->showMain();
    return h->mainWin;
  }
  std::string logText() const { return readFile(logPath); }
  // True when the log holds this record, whatever its time.
  bool logged(core::Level level, std::string_view msg, std::initializer_list<core::Attr> attrs) const {
    std::string line = core::Logger::format(level, msg, attrs);
    line.erase(0, line.find(" level="));
    return logText().find(line) != std::string::npos;
  }

  // Hands a page message to the host as the shell would.
  void send(int32_t from, const std::string& text) { h->onMessage(from, text); }
  // Waits until the save-ends and the settings saves queued so far have run: their files are on
  // disk and their answers given.
  void settle() { h->transfers.waitForSaves(); }
  // Opens a viewer window on a session page, asked for by the main window's page; its id, or 0
  // when none was opened.
  int32_t openViewer(const std::string& sid) {
    const std::string url = std::string(kConsoleOrigin) + "/sesion/" + sid;
    send(h->mainWin, R"({"op":"open","url":)" + core::json::stringLiteral(url) + R"(,"id":)" +
                         core::json::stringLiteral(sid) + "}");
    for (const auto& [id, w] : h->wins)
      if (w.viewer && w.sid == sid) return id;
    return 0;
  }
  // The scripts queued for pages since the calls were last cleared, as "window id: script".
  std::vector<std::string> scripts() {
    std::vector<std::string> out;
    for (const auto& c : fake::callsOf("deskEval")) out.push_back(c.args.at(0) + ": " + c.args.at(1));
    fake::clearCalls();
    return out;
  }

  TempHome home;
  std::string logPath;
  std::unique_ptr<core::Logger> log;
  std::unique_ptr<host> h;
};

}  // namespace testsupport
