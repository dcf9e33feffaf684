// The application's opener: the ULVO_XDG_OPEN build setting.
#include "shell/gtk/opener.h"

#include "build_settings.h"

namespace shell {
const char* const opener = build::xdgOpen;
}
