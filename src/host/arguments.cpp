// The command line's options and the answers given without a display, a lock or a log.
#include "host/arguments.h"

#include <cstdio>
#include <string_view>

#include "build_settings.h"

// Turns the command line into one command and prints the answer of those that start nothing. The
// scan ends at the first argument that settles the command, and answerArguments maps that to
// output and an exit status. Callers need to tell Command::start apart themselves, since it prints
// nothing and returns 0 just as help does.
Arguments readArguments(int argc, const char* const* argv) {
  Arguments out;
  for (int i = 1; i < argc && argv[i]; ++i) {
    const std::string_view arg = argv[i];
    // Tested before the options, or "--" would end up as one not understood.
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--minimizado") {
      out.minimized = true;
    } else if (arg == "--help" || arg == "-h") {
      out.command = Command::help;
    } else if (arg == "--version") {
      out.command = Command::version;
    } else {
      out.command = Command::badOption;
      out.bad = arg;
    }
    // "--minimizado" leaves the command at start, so reading goes on; after "--version", a later
    // unknown option is not looked at.
    if (out.command != Command::start) break;
  }
  return out;
}

namespace {

void printUsage(std::FILE* to) {
  std::fprintf(to,
               "Uso: ulvo-desk [--minimizado]\n"
               "     ulvo-desk --help | --version\n"
               "\n"
               "Muestra la consola del técnico de Tarsi Remote Support (%s).\n"
               "\n"
               "  --minimizado  si ULVO Desk ya está abierto, vuelve a mostrar su ventana principal\n"
               "                sin quitarle el foco a la ventana activa\n"
               "  -h, --help    muestra esta ayuda y termina\n"
               "  --version     muestra la versión y termina\n",
               build::consoleURL);
}

}  // namespace

int answerArguments(const Arguments& args) {
  switch (args.command) {
    case Command::help: printUsage(stdout); return 0;
    case Command::version: std::printf("ULVO Desk %s\n", build::version); return 0;
    case Command::badOption:
      std::fprintf(stderr, "ulvo-desk: opción no reconocida: %s\n", args.bad.c_str());
      printUsage(stderr);
      return 2;
    case Command::start: break;
  }
  return 0;
}
