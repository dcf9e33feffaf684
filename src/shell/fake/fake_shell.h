// Controls of the fake shell, for tests: what the host called, and the answers it gets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// One desk* call as the host made it, its arguments as texts.
struct Call {
  std::string op;
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

// Back to a new shell: no calls, no windows, no queued work, default answers, ids from 1.
void reset();
// The console origin deskNewWindow tests URLs against (deskRun sets it too).
void setOrigin(const std::string& origin);

std::vector<Call> calls();
// The calls of one operation, in order.
std::vector<Call> callsOf(const std::string& op);
void clearCalls();

// Runs the queued operations in order (they are recorded when called); returns how many ran.
size_t drain();
bool quitRequested();
// Ids of the windows the shell has open, ascending.
std::vector<int32_t> openWindows();
// Ends the page of an open window as the real shell reports a web process that ended:
// goOnPageGone(id); the window stays open. Nothing happens for an id that is not open.
void endPage(int32_t id);

// Answers of the waiting dialogs. Without a handler deskAsk answers 0 and deskChooseFolder null.
void onAsk(std::function<int32_t(const std::string& title, const std::string& text)> fn);
void onMessage(std::function<void(const std::string& title, const std::string& text)> fn);
void onChooseFolder(std::function<std::optional<std::string>(const std::string& start)> fn);
// The answer of deskProxyFor: a proxy URL or "direct://", or nullopt for a resolver that fails.
// Without a handler every URL goes direct.
void onProxyFor(std::function<std::optional<std::string>(const std::string& url)> fn);

}  // namespace fake
