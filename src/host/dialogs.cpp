// The dialog wrappers: callable from any thread, the shell runs the dialog on the main thread.
#include <cstdlib>

#include "host/host.h"
#include "shell/desk.h"

bool host::ask(const std::string& title, const std::string& text) const {
  return deskAsk(title.c_str(), text.c_str()) == 1;
}

void host::message(const std::string& title, const std::string& text) const {
  deskMessage(title.c_str(), text.c_str());
}

std::string host::chooseFolder(const std::string& start) const {
  char* chosen = deskChooseFolder(start.c_str());
  if (!chosen) return {};
  std::string path(chosen);
  std::free(chosen);
  return path;
}
