// The dialog wrappers over the shell's waiting operations.
#include "host/dialogs.h"

#include "core/unique_handle.h"
#include "shell/desk.h"

namespace dialog {

// Hands each dialog to the shell and turns its C answer into a C++ value.
bool ask(const std::string& title, const std::string& text) { return deskAsk(title.c_str(), text.c_str()) == 1; }

void message(const std::string& title, const std::string& text) { deskMessage(title.c_str(), text.c_str()); }

std::string chooseFolder(const std::string& start) {
  // Owns the shell's text until the copy is made; null becomes an empty path.
  const core::UniqueText chosen(deskChooseFolder(start.c_str()));
  return chosen ? std::string(chosen.get()) : std::string();
}

}  // namespace dialog
