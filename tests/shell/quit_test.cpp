// Quitting ends the process with status 0 at once: with a question open and a thread waiting on
// it, or on a signal. Each test ends its process inside the test; CTest checks the status.
#include <unistd.h>
#include <csignal>

#include <future>

#include "harness.h"
#include "shell/desk.h"

namespace shelltest {
namespace {

// Ending the process would end every test after this one too.
#define RUN_ALONE() \
  if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1) GTEST_SKIP() << "ends the process: run it alone"

TEST(Quit, EndsTheProcessWhileADialogIsOpen) {
  RUN_ALONE();
  openPage("/quit", "");
  auto asked = std::async(std::launch::async, [] { return deskAsk("¿Seguro?", "Un hilo espera la respuesta"); });
  ASSERT_NE(nextDialog(), nullptr);
  deskQuit();
  asked.wait();  // never answered: the process ends first
  ADD_FAILURE() << "still running";
}

TEST(Quit, ASignalEndsTheProcess) {
  RUN_ALONE();
  openPage("/signal", "");
  kill(getpid(), SIGTERM);
  std::promise<void>().get_future().wait();
}

}  // namespace
}  // namespace shelltest
