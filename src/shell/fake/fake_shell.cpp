// A shell without windows: records every desk* call, answers as scripted, and keeps the queued
// operations in one FIFO queue as the real shell does. Thread-safe, since host tasks call it.
#include "shell/fake/fake_shell.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/task.h"
#include "core/url.h"
#include "shell/desk.h"

namespace fake {
namespace {

struct State {
  std::recursive_mutex mu;
  std::vector<Call> calls;
  std::deque<Call> queue;
  std::set<int32_t> windows;
  int32_t nextID = 1;
  int32_t mainID = 0;
  std::optional<core::Origin> origin;  // none when the console origin does not read
  bool quit = false;
  bool echo = false;  // print every call (the process binary)
  std::function<int32_t(const std::string&, const std::string&)> ask;
  std::function<void(const std::string&, const std::string&)> message;
  std::function<std::optional<std::string>(const std::string&)> chooseFolder;
  std::function<std::optional<std::string>(const std::string&)> proxyFor;
  // Work a waiting operation called off the main thread leaves for it: the next drain runs it.
  std::deque<std::function<void()>> mainWork;
};

State& st() {
  static State* s = new State;  // never destroyed: background tasks may still call at exit
  return *s;
}

std::string text(const char* s) { return s ? s : ""; }

void record(Call c, bool queued) {
  State& s = st();
  std::lock_guard lock(s.mu);
  if (s.echo) {
    std::ostringstream line;
    line << c.op;
    for (const auto& a : c.args) line << '\t' << a;
    std::cout << line.str() << std::endl;
  }
  s.calls.push_back(c);
  if (queued) s.queue.push_back(std::move(c));
}

}  // namespace

void reset() {
  State& s = st();
  std::lock_guard lock(s.mu);
  s.calls.clear();
  s.queue.clear();
  s.windows.clear();
  s.nextID = 1;
  s.mainID = 0;
  s.quit = false;
  s.ask = nullptr;
  s.message = nullptr;
  s.chooseFolder = nullptr;
  s.proxyFor = nullptr;
  s.mainWork.clear();
}

void setOrigin(const std::string& origin) {
  std::lock_guard lock(st().mu);
  st().origin = core::originOf(origin);
}

std::vector<Call> calls() {
  std::lock_guard lock(st().mu);
  return st().calls;
}

std::vector<Call> callsOf(const std::string& op) {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.op == op) out.push_back(c);
  return out;
}

void clearCalls() {
  std::lock_guard lock(st().mu);
  st().calls.clear();
}

size_t drain() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(st().mu);
      if (st().mainWork.empty()) break;
      work = std::move(st().mainWork.front());
      st().mainWork.pop_front();
    }
    work();
  }
  size_t n = 0;
  for (;;) {
    Call c;
    {
      std::lock_guard lock(st().mu);
      if (st().queue.empty()) return n;
      c = std::move(st().queue.front());
      st().queue.pop_front();
    }
    ++n;
    if (c.op == "deskQuit") {
      std::lock_guard lock(st().mu);
      st().quit = true;
    }
  }
}

bool quitRequested() {
  std::lock_guard lock(st().mu);
  return st().quit;
}

std::vector<int32_t> openWindows() {
  std::lock_guard lock(st().mu);
  return {st().windows.begin(), st().windows.end()};
}

void endPage(int32_t id) {
  bool open;
  {
    std::lock_guard lock(st().mu);
    open = st().windows.contains(id);
  }
  if (open) goOnPageGone(id);
}

void onAsk(std::function<int32_t(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(st().mu);
  st().ask = std::move(fn);
}
void onMessage(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard lock(st().mu);
  st().message = std::move(fn);
}
void onChooseFolder(std::function<std::optional<std::string>(const std::string&)> fn) {
  std::lock_guard lock(st().mu);
  st().chooseFolder = std::move(fn);
}

void onProxyFor(std::function<std::optional<std::string>(const std::string&)> fn) {
  std::lock_guard lock(st().mu);
  st().proxyFor = std::move(fn);
}

}  // namespace fake

using fake::record;
using fake::st;
using fake::text;

extern "C" {

int32_t deskNewWindow(const char* url, const char* title, int32_t width, int32_t height, int32_t viewer) {
  int32_t id = 0;
  {
    std::lock_guard lock(st().mu);
    // The real shell's test, on the same reader.
    if (core::sameOrigin(text(url), st().origin)) {
      id = st().nextID++;
      st().windows.insert(id);
      if (!viewer) st().mainID = id;
    }
  }
  record({"deskNewWindow",
          {text(url), text(title), std::to_string(width), std::to_string(height), std::to_string(viewer),
           std::to_string(id)}},
         false);
  return id;
}

void deskSetTitle(int32_t id, const char* title) { record({"deskSetTitle", {std::to_string(id), text(title)}}, false); }

void deskEval(int32_t id, const char* script) { record({"deskEval", {std::to_string(id), text(script)}}, true); }

void deskDeliver(int32_t id, char* text, size_t length) {
  record({"deskDeliver", {std::to_string(id), std::string(text, length)}}, true);
  std::free(text);
}

void deskCloseWindow(int32_t id) {
  record({"deskCloseWindow", {std::to_string(id)}}, false);
  bool known;
  {
    std::lock_guard lock(st().mu);
    known = st().windows.erase(id) > 0;
  }
  // As the real shell: the host has heard of the close before this returns.
  if (known) goOnWindowClosed(id);
}

void deskFocusWindow(int32_t id) { record({"deskFocusWindow", {std::to_string(id)}}, false); }

void deskAttention(void) { record({"deskAttention", {}}, true); }

void deskReveal(const char* path) { record({"deskReveal", {text(path)}}, true); }

int32_t deskAsk(const char* title, const char* body) {
  record({"deskAsk", {text(title), text(body)}}, false);
  std::function<int32_t(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lock(st().mu);
    fn = st().ask;
  }
  return fn ? fn(text(title), text(body)) : 0;
}

void deskMessage(const char* title, const char* body) {
  record({"deskMessage", {text(title), text(body)}}, false);
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard lock(st().mu);
    fn = st().message;
  }
  if (fn) fn(text(title), text(body));
}

char* deskChooseFolder(const char* start) {
  record({"deskChooseFolder", {text(start)}}, false);
  std::function<std::optional<std::string>(const std::string&)> fn;
  {
    std::lock_guard lock(st().mu);
    fn = st().chooseFolder;
  }
  auto chosen = fn ? fn(text(start)) : std::nullopt;
  return chosen ? strdup(chosen->c_str()) : nullptr;
}

int32_t deskProxyFor(const char* url, char** answer) {
  record({"deskProxyFor", {text(url)}}, false);
  std::function<std::optional<std::string>(const std::string&)> fn;
  {
    std::lock_guard lock(st().mu);
    fn = st().proxyFor;
  }
  const std::optional<std::string> proxy = fn ? fn(text(url)) : std::optional<std::string>("direct://");
  *answer = strdup(proxy ? proxy->c_str() : "no hay proxy para la prueba");
  return proxy ? 1 : 0;
}

void deskUseProxy(const char* proxy) { record({"deskUseProxy", {text(proxy)}}, false); }

void deskSetSessions(int32_t count) { record({"deskSetSessions", {std::to_string(count)}}, true); }

void deskQuit(void) { record({"deskQuit", {}}, true); }

void deskProgress(const char* text, int32_t permille) {
  record({"deskProgress", {fake::text(text), std::to_string(permille)}}, true);
}

void deskShowMain(int32_t minimized, const char* startupID) {
  record({"deskShowMain", {std::to_string(minimized), text(startupID)}}, false);
  auto show = [] {
    int32_t mainID;
    bool open;
    {
      std::lock_guard lock(st().mu);
      mainID = st().mainID;
      open = st().windows.contains(mainID);
    }
    if (!open) goOnMenu(deskMenuShowMain);
  };
  // The reopen channel calls from its own task; the host's callback runs on the main thread.
  if (core::onMainThread()) {
    show();
    return;
  }
  std::lock_guard lock(st().mu);
  st().mainWork.push_back(show);
}

int32_t deskCheckStart(void) { return 0; }

// The process binary: reports ready, then echoes every call on standard output and takes
// commands on standard input, one a line: "menu CODE", "message ID TEXT", "close ID". It ends
// with status 0 when the host quits or standard input ends.
void deskRun(const char* appName, const char* consoleOrigin, const char* bridgeScript, int32_t minimized) {
  {
    std::lock_guard lock(st().mu);
    st().origin = core::originOf(text(consoleOrigin));
    st().echo = true;
  }
  record({"deskRun",
          {text(appName), text(consoleOrigin), std::to_string(std::strlen(bridgeScript ? bridgeScript : "")),
           std::to_string(minimized)}},
         false);
  goOnReady();
  std::string pending;
  for (;;) {
    fake::drain();
    if (fake::quitRequested()) std::_Exit(0);
    size_t nl = pending.find('\n');
    if (nl == std::string::npos) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) std::_Exit(0);
      pending.append(buf, static_cast<size_t>(n));
      continue;
    }
    std::istringstream in(pending.substr(0, nl));
    pending.erase(0, nl + 1);
    std::string cmd;
    in >> cmd;
    if (cmd == "menu") {
      int32_t code = 0;
      in >> code;
      goOnMenu(code);
    } else if (cmd == "message") {
      int32_t id = 0;
      in >> id;
      std::string rest;
      std::getline(in >> std::ws, rest);
      goOnMessage(id, rest.c_str());
    } else if (cmd == "close") {
      int32_t id = 0;
      in >> id;
      deskCloseWindow(id);
    }
  }
}

}  // extern "C"
