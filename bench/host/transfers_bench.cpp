// A 256 MiB file streamed through the "save-" ops as a page sends it (JSON texts with 32 KiB of
// base64 data each), against the same bytes written to the same folder with plain write(2), with
// and without a flush to disk at the end; and many small files through the same ops, where each
// file's end (its flush to disk and its move into place) weighs most; and what a large file's end
// costs the main thread, its flush running on the save-end queue. The peak resident size shows
// whether memory stays flat while the file grows. (Reading one chunk message and decoding its
// base64 alone are measured in messages_bench.cpp.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "build_settings.h"
#include "core/base64.h"
#include "core/log.h"
#include "host/host.h"
#include "host/startup.h"
#include "shell/fake/fake_shell.h"
#include "throughput.h"

namespace {

constexpr int64_t fileSize = 256LL << 20;
constexpr size_t chunkSize = 32 << 10;

// A fresh HOME for the whole run, removed at exit.
const std::string& benchHome() {
  static const std::string home = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ulvo-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    setenv("HOME", tmpl.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(benchHome()); });
    return tmpl;
  }();
  return home;
}

double peakRSSMiB() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

const std::string& block() {
  static const std::string b = [] {
    std::string s(chunkSize, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
    return s;
  }();
  return b;
}

// The fake shell set up for the build's console; its origin.
std::string fakeOrigin() {
  fake::reset();
  const std::string origin = consoleOriginOf(build::consoleURL);
  fake::setOrigin(origin);
  return origin;
}

// A host on the fake shell with its main window open, as the shell's launch leaves it.
struct BenchHost {
  BenchHost() {
    theHost = &h;
    h.showMain();
  }
  ~BenchHost() { theHost = nullptr; }
  void send(const std::string& text) { h.onMessage(h.mainWin, text); }

  std::unique_ptr<core::Logger> log = core::Logger::discarding();
  host h{*log, config{}, build::consoleURL, fakeOrigin()};
};

void SaveOps(benchmark::State& state) {
  const std::string dir = benchHome() + "/Desktop";
  BenchHost b;
  const std::string chunkMsg = R"({"op":"save-chunk","id":"b","data":")" + core::base64::encode(block()) + R"("})";
  const double rssBefore = peakRSSMiB();
  for (auto _ : state) {
    b.send(R"({"op":"save-begin","id":"b","name":"grande.bin","size":)" + std::to_string(fileSize) + "}");
    for (int64_t done = 0; done < fileSize; done += chunkSize) b.send(chunkMsg);
    b.send(R"({"op":"save-end","id":"b"})");
    b.h.transfers.waitForSaves();
    state.PauseTiming();
    if (fake::callsOf("deskEval").back().args.at(1).find("grande.bin") == std::string::npos)
      state.SkipWithError("the transfer failed");
    std::filesystem::remove(dir + "/grande.bin");
    fake::clearCalls();
    state.ResumeTiming();
  }
  benchsupport::setBytesProcessed(state, state.iterations() * fileSize);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
  state.counters["rss_growth_MiB"] = peakRSSMiB() - rssBefore;
}

// What a 256 MiB file's "save-end" costs the main thread (the op's own time, while its flush to
// disk and move into place run on the save-end queue), beside that queued work until the answer.
void SaveEndOnTheMainThread(benchmark::State& state) {
  const std::string dir = benchHome() + "/Desktop";
  BenchHost b;
  const std::string chunkMsg = R"({"op":"save-chunk","id":"e","data":")" + core::base64::encode(block()) + R"("})";
  double queuedMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.send(R"({"op":"save-begin","id":"e","name":"grande.bin","size":)" + std::to_string(fileSize) + "}");
    for (int64_t done = 0; done < fileSize; done += chunkSize) b.send(chunkMsg);
    state.ResumeTiming();
    b.send(R"({"op":"save-end","id":"e"})");
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    b.h.transfers.waitForSaves();
    queuedMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(dir + "/grande.bin");
    fake::clearCalls();
    state.ResumeTiming();
  }
  state.counters["flush_ms"] = queuedMs / static_cast<double>(state.iterations());
}

// 1000 files of 4 KiB, each begun, written in one chunk and ended.
void SmallFiles(benchmark::State& state) {
  constexpr int files = 1000;
  const std::string dir = benchHome() + "/Desktop";
  BenchHost b;
  const std::string chunkMsg =
      R"({"op":"save-chunk","id":"p","data":")" + core::base64::encode(block().substr(0, 4096)) + R"("})";
  for (auto _ : state) {
    for (int i = 0; i < files; ++i) {
      b.send(R"({"op":"save-begin","id":"p","name":"pequeño-)" + std::to_string(i) + R"(.bin","size":4096})");
      b.send(chunkMsg);
      b.send(R"({"op":"save-end","id":"p"})");
    }
    b.h.transfers.waitForSaves();
    state.PauseTiming();
    const auto answers = fake::callsOf("deskEval");
    if (answers.size() != static_cast<size_t>(files) ||
        std::any_of(answers.begin(), answers.end(),
                    [](const fake::Call& c) { return !c.args.at(1).ends_with(", '')"); }))
      state.SkipWithError("a transfer failed");
    std::filesystem::remove_all(dir);
    fake::clearCalls();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * files);
}

// The same bytes with plain write(2); flushed to disk at the end when `sync`, the floor under
// SaveOps, which flushes each file before it names it saved.
void plainWrite(benchmark::State& state, bool sync) {
  const std::string dir = benchHome() + "/Desktop";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/plano.bin";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    for (int64_t done = 0; done < fileSize; done += chunkSize)
      if (::write(fd, block().data(), chunkSize) != static_cast<ssize_t>(chunkSize)) state.SkipWithError("write");
    if (sync && ::fsync(fd) != 0) state.SkipWithError("fsync");
    ::close(fd);
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  benchsupport::setBytesProcessed(state, state.iterations() * fileSize);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
}

void PlainWrite(benchmark::State& state) { plainWrite(state, false); }
void PlainWriteSynced(benchmark::State& state) { plainWrite(state, true); }

BENCHMARK(SaveOps)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(PlainWrite)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(PlainWriteSynced)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(SaveEndOnTheMainThread)->Unit(benchmark::kMicrosecond)->Iterations(5)->UseRealTime();
BENCHMARK(SmallFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
