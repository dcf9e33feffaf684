// The dialog wrappers: callable from any thread, the shell runs the dialog on the main thread and
// the caller waits for the answer.
#pragma once

#include <string>

namespace dialog {

// True only when the user chose the first button, "Sí".
bool ask(const std::string& title, const std::string& text);
// Returns once the user has dismissed the message.
void message(const std::string& title, const std::string& text);
// The chosen folder's path; empty when the user cancelled. The start folder may be empty.
std::string chooseFolder(const std::string& start);

}  // namespace dialog
