// Formatting and writing of log records.
#include "core/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/files.h"
#include "core/text.h"

namespace core {

std::unique_ptr<Logger> Logger::openFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return std::unique_ptr<Logger>(new Logger(fd));  // fd -1 discards
}

std::unique_ptr<Logger> Logger::discarding() { return std::unique_ptr<Logger>(new Logger(-1)); }

Logger& Logger::standard() {
  static Logger* std = new Logger(STDERR_FILENO);  // never destroyed: threads may log at exit
  return *std;
}

void Logger::close() {
  std::lock_guard lock(mu_);
  if (fd_ > STDERR_FILENO) ::close(fd_);
  fd_ = -1;
}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  {
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
  }
  const std::string line = format(level, msg, attrs);
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // One write per record keeps records whole; a short write is finished so no record is cut.
  (void)writeAll(fd_, line);
}

std::string boundedValue(std::string_view v) {
  if (v.size() <= maxValueBytes) return std::string(v);
  return std::string(cutUTF8(v, maxValueBytes)) + "… (cortado, " + std::to_string(v.size()) + " bytes)";
}

static bool needsQuoting(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x80) {
      if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len;
    char32_t r = decodeRune(v, i, len);
    if ((r == 0xFFFD && len == 1) || isSpace(r) || !isPrint(r)) return true;
    i += len;
  }
  return false;
}

std::string Logger::formatValue(std::string_view v) { return needsQuoting(v) ? quote(v) : std::string(v); }

std::string Logger::format(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  static constexpr const char* names[] = {"INFO", "WARN", "ERROR"};
  std::string line = "time=" + rfc3339Now() + " level=" + names[static_cast<int>(level)] + " msg=";
  line += formatValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += formatValue(a.value);
  }
  line += '\n';
  return line;
}

std::string rfc3339Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  n += snprintf(buf + n, sizeof buf - n, ".%03ld", ts.tv_nsec / 1000000);
  long off = local.tm_gmtoff;
  if (off == 0) {
    snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  }
  return buf;
}

}  // namespace core
