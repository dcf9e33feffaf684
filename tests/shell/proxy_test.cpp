// The proxy the shell names for a URL: the desktop's (outside GNOME, GLib's resolver reads the
// environment's proxy variables, as the web view's requests do), and the policy's once set.
#include <cstdlib>

#include "harness.h"
#include "shell/desk.h"

namespace shelltest {
namespace {

// The answer for the URL: "1 " or "0 " and the text.
std::string proxyFor(const char* url) {
  char* answer = nullptr;
  const int32_t ok = deskProxyFor(url, &answer);
  std::string out = std::to_string(ok) + " " + (answer ? answer : "(null)");
  std::free(answer);
  return out;
}

TEST(Proxy, TheDesktopsThenThePolicys) {
  // Set before the resolver is first asked; nothing else of the shell reads them meanwhile.
  setenv("https_proxy", "http://ana:secreto@127.0.0.1:3128", 1);
  setenv("no_proxy", "intranet.example", 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  EXPECT_EQ(proxyFor("https://soporte.tarsi.example/descargas/ulvo-desk-linux.json"),
            "1 http://ana:secreto@127.0.0.1:3128");
  EXPECT_EQ(proxyFor("https://intranet.example/tecnico"), "1 direct://");

  // The policy's, for every URL.
  deskUseProxy("socks5://proxy.example:1080");
  EXPECT_EQ(proxyFor("https://intranet.example/tecnico"), "1 socks5://proxy.example:1080");
  deskUseProxy("direct://");
  EXPECT_EQ(proxyFor("https://soporte.tarsi.example/"), "1 direct://");
}

}  // namespace
}  // namespace shelltest
