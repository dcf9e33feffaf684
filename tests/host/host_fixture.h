// A host on the fake shell in a fresh HOME, its log in a file the test can read back.
#pragma once

#include <memory>
#include <string>

#include "core/log.h"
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
    theHost = h.get();
  }
  ~HostTest() override {
    fake::drain();
    theHost = nullptr;
    log->close();
  }

  // Opens the main window as the shell's launch does; returns its id.
  int32_t openMain() {
    h->showMain();
    return h->mainWin;
  }
  std::string logText() const { return readFile(logPath); }

  TempHome home;
  std::string logPath;
  std::unique_ptr<core::Logger> log;
  std::unique_ptr<host> h;
};

}  // namespace testsupport
