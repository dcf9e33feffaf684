// The dialog wrappers: callable from any thread, the shell runs the dialog on the main thread.
#include "core/unique_handle.h"
#include "host/host.h"
#include "shell/desk.h"

bool host::ask(const std::string& title, const std::string& text) const {
  return deskAsk(title.c_str(), text.c_str()) == 1;
}

void host::message(const std::string& title, const std::string& text) const {
  deskMessage(title.c_str(), text.c_str());
}

std::string host::chooseFolder(const std::string& start) const {
  const core::UniqueText chosen(deskChooseFolder(start.c_str()));
  return chosen ? std::string(chosen.get()) : std::string();
}
