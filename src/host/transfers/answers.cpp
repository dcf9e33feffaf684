// The lines of answers that wait behind a held place.
#include "host/transfers/answers.h"

#include <cassert>

#include "core/task.h"
#include "shell/desk.h"

// A window has a line in waiting only while a place in it is held, so finding none means an answer
// can go straight to the shell. hold() opens the line, eval() and deliver() append to it as
// already filled, and give() fills a place and drains the front. The lock spans lookup and send,
// so answers given on two threads keep their order.
uint64_t PageAnswers::hold(int32_t win) {
  assert(core::onMainThread());
  std::lock_guard lock(mu);
  // Counting starts at 1, since 0 marks a filled answer.
  const uint64_t place = ++places;
  waiting[win].push_back(Answer{place, std::string()});
  return place;
}

void PageAnswers::give(int32_t win, uint64_t held, std::string script) {
  std::lock_guard lock(mu);
  auto line = waiting.find(win);
  if (line == waiting.end()) return;
  for (Answer& a : line->second) {
    if (a.held != held) continue;
    a.held = 0;
    a.what = std::move(script);
    break;
  }
  // With places 1 and 2 held, filling 2 sends nothing; filling 1 then sends both.
  sendReady(win);
}

void PageAnswers::eval(int32_t win, const std::string& script) {
  assert(core::onMainThread());
  std::lock_guard lock(mu);
  auto line = waiting.find(win);
  if (line == waiting.end()) {
    deskEval(win, script.c_str());
    return;
  }
  line->second.push_back(Answer{0, script});
}

void PageAnswers::deliver(int32_t win, OwnedText text) {
  assert(core::onMainThread());
  std::lock_guard lock(mu);
  auto line = waiting.find(win);
  if (line == waiting.end()) {
    deskDeliver(win, text.text.release(), text.size);
    return;
  }
  line->second.push_back(Answer{0, std::move(text)});
}

// The shell's operations only queue their work, so they are called here, in order, under the lock.
void PageAnswers::sendReady(int32_t win) {
  auto line = waiting.find(win);
  auto& answers = line->second;
  while (!answers.empty() && answers.front().held == 0) {
    send(win, answers.front());
    answers.pop_front();
  }
  // An empty line left here would make eval() and deliver() queue answers with no give() due to
  // send them.
  if (answers.empty()) waiting.erase(line);
}

void PageAnswers::send(int32_t win, Answer& a) {
  if (auto* script = std::get_if<std::string>(&a.what)) {
    deskEval(win, script->c_str());
    return;
  }
  OwnedText& text = std::get<OwnedText>(a.what);
  deskDeliver(win, text.text.release(), text.size);
}
