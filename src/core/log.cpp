// Formatting and writing of log records.
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/files.h"
#include "core/text.h"

namespace core {

namespace {

// Messages are the code's own texts, so few; a text made at run time must not grow the table.
constexpr size_t maxTracked = 256;

// The log file opened for appending, created 0600 and closed at an exec.
int openAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

}  // namespace

Logger::Logger(int fd, std::string path, LogLimits limits)
    : fd_(fd), path_(std::move(path)), limits_(std::move(limits)) {
  struct stat st;
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
}

std::unique_ptr<Logger> Logger::openFile(const std::string& path, LogLimits limits) {
  return std::unique_ptr<Logger>(new Logger(openAppending(path), path, std::move(limits)));  // fd -1 discards
}

std::unique_ptr<Logger> Logger::discarding() { return std::unique_ptr<Logger>(new Logger(-1)); }

Logger& Logger::standard() {
  static Logger* std = new Logger(STDERR_FILENO);  // never destroyed: threads may log at exit
  return *std;
}

void Logger::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) reportOmitted(limits_.now(), true);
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
  const auto now = limits_.now();
  reportOmitted(now, false);
  if (admit(level, msg, now)) write(line);
}

bool Logger::admit(Level level, std::string_view msg, std::chrono::steady_clock::time_point now) {
  auto it = repeats_.find(msg);
  if (it == repeats_.end()) {
    if (repeats_.size() >= maxTracked) return true;
    it = repeats_.emplace(std::string(msg), Repeats{now}).first;
  }
  Repeats& r = it->second;
  if (r.written < limits_.burst) {
    ++r.written;
    return true;
  }
  ++r.omitted;
  r.level = std::max(r.level, level);
  return false;
}

void Logger::reportOmitted(std::chrono::steady_clock::time_point now, bool all) {
  for (auto it = repeats_.begin(); it != repeats_.end();) {
    if (!all && now - it->second.since < limits_.window) {
      ++it;
      continue;
    }
    if (it->second.omitted > 0)
      write(format(it->second.level, "registros repetidos omitidos",
                   {{"mensaje", it->first}, {"omitidos", it->second.omitted}}));
    it = repeats_.erase(it);
  }
}

void Logger::write(const std::string& line) {
  if (!path_.empty() && size_ > 0 && size_ + static_cast<int64_t>(line.size()) > limits_.maxBytes) {
    // One earlier file is kept; a file that cannot be moved aside is emptied instead.
    const std::string earlier = path_ + ".1";
    const int fresh = ::rename(path_.c_str(), earlier.c_str()) == 0 ? openAppending(path_) : -1;
    if (fresh >= 0) {
      ::close(fd_);
      fd_ = fresh;
    } else {
      if (::ftruncate(fd_, 0) != 0) {
        // Nothing more can be done for a file that cannot be emptied either.
      }
    }
    size_ = 0;
  }
  // One write per record keeps records whole; a short write is finished so no record is cut.
  (void)writeAll(fd_, line, &size_);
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
