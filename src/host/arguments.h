// The command line: the start flag, and the answers a command on PATH gives without starting
// anything (--help, --version, an option it does not know).
#pragma once

#include <string>

// What the command line asks for.
enum class Command { start, help, version, badOption };

struct Arguments {
  Command command = Command::start;
  bool minimized = false;  // "--minimizado" among the options
  std::string bad;         // the option not understood, for Command::badOption
};

// Reads the options, left to right up to "--": "--minimizado" marks a minimized start; the first
// of "--help" (or "-h"), "--version" and an option not understood decides the command. Arguments
// that are not options (a file or URL a desktop passes, a lone "-") are ignored, as is everything
// after "--".
Arguments readArguments(int argc, const char* const* argv);

// For any command but Command::start: prints its answer (help and version to standard output, a
// bad option and the usage to standard error) and returns the process's exit status, 0 or 2.
int answerArguments(const Arguments& args);
