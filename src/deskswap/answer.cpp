// The new version's side of the answer channel.
#include "deskswap/answer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace deskswap {
namespace {

std::atomic<int> channel{-1};

}  // namespace

std::string_view answerLine(Answer a) { return a == Answer::up ? "up\n" : "open\n"; }

bool readAnswer(std::string_view line, Answer& a) {
  for (Answer each : {Answer::up, Answer::alreadyOpen})
    if (line == answerLine(each)) {
      a = each;
      return true;
    }
  return false;
}

void takeSwapChannel() {
  const char* text = std::getenv(answerVariable);
  if (!text) return;
  int fd = -1;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), fd);
  ::unsetenv(answerVariable);
  struct stat st;
  // Only a socket that is really open here: a number from elsewhere names nothing of a swap's.
  if (ec != std::errc() || *end != '\0' || fd <= STDERR_FILENO || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
    return;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  channel.store(fd);
}

bool startedBySwap() { return channel.load() >= 0; }

void tellSwap(Answer a) {
  const int fd = channel.exchange(-1);
  if (fd < 0) return;
  // A swap that has ended hears nothing, and must not end this process with SIGPIPE.
  const std::string_view line = answerLine(a);
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace deskswap
