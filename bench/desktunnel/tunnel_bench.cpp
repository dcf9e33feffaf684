// Throughput of the host side of a tunnel against a plain loopback echo, and the cost of the peer
// check against `ss` finding the same connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include "core/process.h"
#include "desktunnel/loopback.h"
#include "desktunnel/peer.h"
#include "throughput.h"

namespace {

using namespace tunneltest;

constexpr size_t total = size_t{256} << 20;

// One thread running queued work in order: the page's script engine, or the host's main thread.
struct Worker {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> inbox;
  bool stop = false;
  std::thread th{[this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !inbox.empty(); });
        if (inbox.empty()) return;
        job = std::move(inbox.front());
        inbox.pop_front();
      }
      job();
    }
  }};

  void run(std::function<void()> job) {
    {
      std::lock_guard lock(mu);
      inbox.push_back(std::move(job));
    }
    cv.notify_one();
  }
  // Stops after the queued work; called by the benchmark, never from the thread itself.
  void finish() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_one();
    th.join();
  }
};

// A stand-in page: it decodes each delivery on its own thread as a page would, and answers with an
// ack and the same bytes, encoded again, which the host's main thread hands to Ack and Data.
struct EchoPage {
  Worker page, mainThread;
  std::weak_ptr<desktunnel::Manager> m;

  void post(Message msg) {
    page.run([this, msg = std::move(msg)] {
      std::string bytes;
      if (core::base64::decodeTo(bytes, msg["data"].get_ref<const std::string&>())) return;
      mainThread.run([this, conn = msg["conn"].get<std::string>(), data = core::base64::encode(bytes)] {
        if (auto mgr = m.lock()) {
          mgr->Ack(conn);
          mgr->Data(conn, data);
        }
      });
    });
  }
  void finish() {
    page.finish();
    mainThread.finish();
  }
};

// Sends `n` bytes and reads them back on each socket, all at once; false if any stream fell short.
bool pushAndReadBack(const std::vector<int>& fds, size_t n) {
  const std::string chunk = pattern(1 << 16);
  std::vector<std::thread> ts;
  std::atomic<bool> ok{true};
  for (int fd : fds) {
    ts.emplace_back([fd, n, &chunk] {
      for (size_t sent = 0; sent < n; sent += chunk.size()) sendAll(fd, std::string_view(chunk).substr(0, n - sent));
    });
    ts.emplace_back([fd, n, &ok] {
      std::vector<char> buf(1 << 16);
      size_t got = 0;
      while (got < n) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (got != n) ok = false;
    });
  }
  for (auto& t : ts) t.join();
  return ok;
}

// The tunnel's echo and plain TCP's are measured alike: 1, 8 and 64 connections at once, timed by
// the clock on the wall since the work is on other threads.
void echoRows(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(8)->Arg(64)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_TunnelEcho(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const size_t each = total / static_cast<size_t>(conns);
  for (auto _ : state) {
    state.PauseTiming();
    auto page = std::make_shared<EchoPage>();
    auto recorder = std::make_shared<tunneltest::Page>();
    auto m = std::make_shared<desktunnel::Manager>();
    m->Log = keptLogger(core::Logger::discarding());
    page->m = m;
    m->Post = [page, recorder](Message msg) {
      if (msg.value("t", "") == "tcp-data") page->post(std::move(msg));
      else recorder->post(msg);
    };
    m->Open("t", "other", 3389, "", "");
    const int port = recorder->waitFor("tunnel-listening").value("local", 0);
    std::vector<int> fds;
    for (int i = 0; i < conns; ++i) {
      fds.push_back(dial(port));
      m->Ready(recorder->waitFor("tcp-open", static_cast<size_t>(i) + 1).value("conn", ""));
    }
    state.ResumeTiming();
    if (!pushAndReadBack(fds, each)) state.SkipWithError("echo fell short");
    state.PauseTiming();
    m->CloseAll();
    page->finish();
    for (int fd : fds) ::close(fd);
    state.ResumeTiming();
  }
  benchsupport::setBytesProcessed(state, static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(each) * conns);
  state.counters["conns"] = conns;
}
BENCHMARK(BM_TunnelEcho)->Apply(echoRows);

// The same traffic through a plain loopback echo server, one echo thread per connection.
void BM_PlainEcho(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const size_t each = total / static_cast<size_t>(conns);
  for (auto _ : state) {
    state.PauseTiming();
    int port = 0;
    int ln = listenLoopback(&port);
    std::vector<int> fds;
    std::vector<std::thread> echoes;
    for (int i = 0; i < conns; ++i) {
      fds.push_back(dial(port));
      int s = ::accept(ln, nullptr, nullptr);
      echoes.emplace_back([s] {
        std::vector<char> buf(32768);
        for (;;) {
          ssize_t r = ::recv(s, buf.data(), buf.size(), 0);
          if (r <= 0 || !sendAll(s, std::string_view(buf.data(), static_cast<size_t>(r)))) break;
        }
        ::close(s);
      });
    }
    state.ResumeTiming();
    if (!pushAndReadBack(fds, each)) state.SkipWithError("echo fell short");
    state.PauseTiming();
    for (int fd : fds) ::close(fd);
    for (auto& t : echoes) t.join();
    ::close(ln);
    state.ResumeTiming();
  }
  benchsupport::setBytesProcessed(state, static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(each) * conns);
}
BENCHMARK(BM_PlainEcho)->Apply(echoRows);

// 500 processes of this user, each holding a loopback connection, and one more connection to check
// whose client end is held by this process (found early) or by the last child (found last).
struct Crowd {
  std::vector<pid_t> kids;
  std::vector<int> accepted;
  int release = -1;
  int ln = -1, port = 0;
  int checked = -1;  // the accepted end of the connection being checked
  int clientPort = 0;

  explicit Crowd(int n, bool lastChildIsClient) {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
    ln = listenLoopback(&port);
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) std::abort();  // no crowd to measure without it
    release = hold[1];
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Each child holds its one socket and the pipe it waits on, nothing it inherited.
        ::dup2(hold[0], 3);
        ::close_range(4, ~0U, 0);
        int fd = dial(port);
        char c;
        if (::read(3, &c, 1) < 0) ::_exit(4);
        ::close(fd);
        ::_exit(0);
      }
      kids.push_back(pid);
      accepted.push_back(::accept(ln, nullptr, nullptr));
    }
    ::close(hold[0]);
    // The last accepted connection is a child's when asked; otherwise one of this process.
    int own = lastChildIsClient ? -1 : dial(port);
    if (own >= 0) accepted.push_back(::accept(ln, nullptr, nullptr));
    checked = accepted.back();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(checked, reinterpret_cast<sockaddr*>(&peer), &len);
    clientPort = ntohs(peer.sin_port);
    if (own >= 0) accepted.push_back(own);
  }
  ~Crowd() {
    ::close(release);
    for (pid_t p : kids) ::waitpid(p, nullptr, 0);
    for (int fd : accepted) ::close(fd);
    ::close(ln);
  }
};

void BM_SameUser(benchmark::State& state) {
  Crowd c(500, state.range(0) == 1);
  for (auto _ : state)
    if (!desktunnel::SameUser(c.checked)) state.SkipWithError("peer not found");
  state.SetLabel(state.range(0) == 1 ? "client in the last of 500 children" : "client in this process");
}
BENCHMARK(BM_SameUser)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SsFindsConnection(benchmark::State& state) {
  Crowd c(500, state.range(0) == 1);
  const std::string filter =
      "( sport = :" + std::to_string(c.clientPort) + " and dport = :" + std::to_string(c.port) + " )";
  for (auto _ : state) {
    auto r = core::run({"/usr/bin/ss", "-Htnp", filter}, core::Capture::stdoutOnly);
    if (r.error || r.output.find("pid=") == std::string::npos) state.SkipWithError("ss did not find it");
  }
  state.SetLabel(state.range(0) == 1 ? "client in the last of 500 children" : "client in this process");
}
BENCHMARK(BM_SsFindsConnection)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
