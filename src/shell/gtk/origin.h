// The same-origin test of the shell: scheme and host ignoring letter case, and the port as
// written, where a URL that names no port counts as port 0 (so an explicit default port is
// another origin than none).
#pragma once

#include <string>

namespace shell {

struct Origin {
  bool valid = false;
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // 0 when the URL names none
};

// Parses the scheme, host and port of a URL; invalid when it has no scheme or no host.
Origin originOf(const std::string& url);

// True when the URL parses and has the console origin's scheme, host and port.
bool sameOrigin(const std::string& url, const Origin& console);

}  // namespace shell
