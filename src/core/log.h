// The host log: one key=value text line per record, written whole with one write(2); repeated
// records of one message rate-limited, and the file moved aside once it is full.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

// The most bytes of one attribute's value a record keeps: values carry texts of pages (a kind,
// a URL, an error naming what a page sent), and one message must not grow the log by megabytes.
inline constexpr size_t maxValueBytes = 1024;

// The value as a record keeps it: whole up to maxValueBytes; longer, its start cut there at a
// character boundary and marked "… (cortado, N bytes)" with its whole length.
std::string boundedValue(std::string_view v);

// One key=value attribute of a record. Texts, errors (their text), booleans and integers.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(boundedValue(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(boundedValue(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(boundedValue(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(boundedValue(e.text())) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view k, T n) : key(k), value(std::to_string(n)) {}

  std::string_view key;
  std::string value;
};

enum class Level { info, warn, error };

// What one run may write, so that nothing a page does fills the disk through the log.
struct LogLimits {
  // Records of one message written within a window; the rest are counted, and once the window
  // has passed one record says how many were left out.
  int burst = 20;
  std::chrono::steady_clock::duration window = std::chrono::minutes(1);
  // The file's size past which it is moved to PATH.1 (replacing the earlier one) and begun anew.
  int64_t maxBytes = 5242880;
  // The clock of the windows; tests hand in their own.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class Logger {
 public:
  // Appends to the file at `path` (created 0600, close-on-exec). When it cannot be opened the
  // logger discards everything: logging never stops the program.
  static std::unique_ptr<Logger> openFile(const std::string& path, LogLimits limits = {});
  // A logger that writes nothing.
  static std::unique_ptr<Logger> discarding();
  // The process-wide default, writing to standard error; used where no logger was handed over.
  static Logger& standard();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger() { close(); }

  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { log(Level::error, msg, attrs); }
  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

  // Says how many records were left out, closes the file; later records are discarded. Safe to
  // call more than once.
  void close();

  // The line a record becomes, without writing it (exposed for tests).
  static std::string format(Level level, std::string_view msg, std::initializer_list<Attr> attrs);
  // The value as it is written: bare, or quoted when it is empty or holds a space, "=", a double
  // quote, a control or non-printable character, or invalid UTF-8.
  static std::string formatValue(std::string_view v);

 private:
  // The records of one message in its current window.
  struct Repeats {
    std::chrono::steady_clock::time_point since;
    int written = 0;
    int64_t omitted = 0;
    Level level = Level::info;
  };

  explicit Logger(int fd, std::string path = "", LogLimits limits = {});
  // Whether the record may be written now; under mu_.
  bool admit(Level level, std::string_view msg, std::chrono::steady_clock::time_point now);
  // The records that say how many were left out, for the windows that have passed; under mu_.
  void reportOmitted(std::chrono::steady_clock::time_point now, bool all);
  // Writes one line, first moving a full file aside; under mu_.
  void write(const std::string& line);

  std::mutex mu_;
  int fd_;
  std::string path_;  // empty for a logger that writes no file of its own (standard error)
  LogLimits limits_;
  int64_t size_ = 0;
  std::map<std::string, Repeats, std::less<>> repeats_;
};

// RFC 3339 local time with milliseconds and a numeric offset ("Z" in UTC), e.g.
// 2026-12-31T05:00:37.123+01:00.
std::string rfc3339Now();

}  // namespace core
