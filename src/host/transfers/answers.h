// The answers the main thread gives pages, each window's in the order they were given, also while
// one of them waits for work on another thread (a save-end's flush to disk): the answers given
// after it wait behind it, and the other windows' go at once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <variant>

#include "host/bridge.h"

class PageAnswers {
 public:
  // Holds the window's next place for an answer that give() fills later. Main thread.
  uint64_t hold(int32_t win);
  // Fills the held place with a script, and sends it and every answer that waited behind it, up
  // to the next place still held. Any thread.
  void give(int32_t win, uint64_t held, std::string script);
  // A script, or a delivery to the page's listeners, sent at once, or behind the window's held
  // places (only then is the script copied). Main thread.
  void eval(int32_t win, const std::string& script);
  void deliver(int32_t win, OwnedText text);

 private:
  struct Answer {
    uint64_t held = 0;  // the place's number while it waits for give(); 0 once filled
    std::variant<std::string, OwnedText> what;
  };
  // Sends the answers at the front of the window's line that are filled. Under mu.
  void sendReady(int32_t win);
  static void send(int32_t win, Answer& a);

  std::mutex mu;
  std::map<int32_t, std::deque<Answer>> waiting;  // windows with a place held, their answers in order
  uint64_t places = 0;
};
