// Page messages: only the top frame of a console document reaches the host, with texts as posted.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "core/json.h"
#include "harness.h"
#include "shell/desk.h"
#include "shell/gtk/link_frames.h"
#include "shell/gtk/main_queue.h"
#include "shell/gtk/shell.h"

namespace shelltest {
namespace {

TEST(Messages, OnlyTheTopFrameOfTheConsoleReachesTheHost) {
  // The iframe has no bridge of its own; what it posts through its parent's is the top frame's.
  server().page("/msg-frame",
                "<script>try { window.webkit.messageHandlers.ulvo.postMessage('iframe'); } catch (e) {}"
                "try { window.chrome.webview.postMessage('iframe'); } catch (e) {}"
                "parent.chrome.webview.postMessage('via parent');</script>");
  server().page("/msg", consolePage("/msg", "<iframe id='f' src='/msg-frame'></iframe>"));
  int32_t id = deskNewWindow((origin() + "/msg").c_str(), "Prueba", 800, 600, 1);
  ASSERT_GT(id, 0);
  expectMessage(id, "via parent");
  expectMessage(id, "loaded /msg");

  eval(id,
       "var blank = document.createElement('iframe'); document.body.appendChild(blank);"
       "var f = document.getElementById('f').contentWindow, inner = blank.contentWindow;"
       "chrome.webview.postMessage([typeof f.webkit, typeof f.chrome, typeof inner.webkit, typeof inner.chrome].join(' "
       "'));");
  expectMessage(id, "undefined undefined undefined undefined");

  // Bodies that are not strings are dropped; the bridge's string conversion gets through.
  eval(id,
       "var h = window.webkit.messageHandlers.ulvo; h.postMessage({a: 1}); h.postMessage(7); h.postMessage(null);"
       "h.postMessage('directo');");
  expectMessage(id, "directo");

  // A top-frame document off the console origin: about:blank is dropped, the console page that
  // comes back afterwards is heard again.
  eval(id, "location.href = 'about:blank';");
  ASSERT_TRUE(waitLoadFinished(id, "about:blank"));
  eval(id,
       "try { chrome.webview.postMessage('desde about:blank'); } finally { location.href = '" + origin() + "/msg'; }");
  expectMessage(id, "via parent");
  expectMessage(id, "loaded /msg");
}

TEST(Messages, TextsArriveAsPosted) {
  int32_t id = openPage("/texts", "");
  eval(id,
       "var p = chrome.webview.postMessage;"
       "p('</script> & \\u2028 ñ \"q\" \\\\'); p(42); p({a: 1}); p(undefined); p('a\\u0000b');"
       "window.webkit.messageHandlers.ulvo.postMessage(); p('fin');");
  expectMessage(id, "</script> & \u2028 ñ \"q\" \\");
  expectMessage(id, "42");
  expectMessage(id, "[object Object]");
  expectMessage(id, "undefined");
  expectMessage(id, "a");    // cut at the first NUL
  expectMessage(id, "fin");  // a post without a value is dropped
}

// The whole string arrives, each unpaired surrogate as U+FFFD: a text once arrived cut at the
// first one, and a message cut that way was taken for a whole one.
TEST(Messages, UnpairedSurrogatesArriveAsReplacementCharacters) {
  int32_t id = openPage("/surrogates", "");
  const struct {
    const char* posted;  // a script expression
    std::string want;
  } cases[] = {
      {"'{\"op\":\"version\"}' + '\\uD800' + 'junk'", "{\"op\":\"version\"}\uFFFDjunk"},
      {"'{\"op\":\"title\",\"text\":\"a' + '\\uD800' + 'b\"}'", "{\"op\":\"title\",\"text\":\"a\uFFFDb\"}"},
      {"'\\ud800x'", "\uFFFDx"},
      {"'x\\udc00'", "x\uFFFD"},
      {"'\\udc00\\ud800'", "\uFFFD\uFFFD"},          // the wrong order is no pair
      {"'\\ud83d\\ude00 \\u00f1'", "\U0001F600 ñ"},  // a pair is one character
      {"'\\ud800\\u0000después'", "\uFFFD"},
  };
  for (const auto& c : cases) {
    eval(id, std::string("chrome.webview.postMessage(") + c.posted + ")");
    EXPECT_EQ(nextMessage(id), c.want) << c.posted;
  }
}

// The URL a message is judged by comes from the engine, not from script: a blob: document that
// replaced Function.prototype.call (which the check once went through) is still a blob: document.
TEST(Messages, TheDocumentURLCannotBeForged) {
  int32_t id = openPage("/forja", "");
  server().page("/vuelta", consolePage("/vuelta", ""));
  const std::string blob = "<script>Function.prototype.call = Function.prototype.apply = function () { return '" +
                           origin() +
                           "/forja'; };"
                           "Object.defineProperty(Document.prototype, 'URL', {get: function () { return '" +
                           origin() +
                           "/forja'; }});"
                           "window.webkit.messageHandlers.ulvo.postMessage('desde blob');"
                           "chrome.webview.postMessage('desde blob por el puente');"
                           "location.href = '" +
                           origin() + "/vuelta';</script>";
  eval(id, "location.href = URL.createObjectURL(new Blob([" + core::json::stringLiteral(blob) +
               "], {type: 'text/html'}));");
  // The blob document ran (it came back), and nothing it posted was heard.
  expectMessage(id, "loaded /vuelta");
}

// What comes over a page's link is judged by the document announced before it alone, whatever
// the extension at the other end sends: a message of a document that names no URL, or a URL off
// the console origin, is dropped, even in a view that shows a console page (the view's own URI may
// name a load still under way); so is a body that is no string. A frame no extension sends ends
// the link.
TEST(Messages, OnlyMessagesOfAnnouncedConsoleDocumentsReachTheHost) {
  using shell::frames::Kind;
  int32_t id = openPage("/sin-url", "");
  auto link = [&] {
    int fd = -1;
    onMain([&] { fd = shell::openLink(id); });
    EXPECT_GE(fd, 0);
    return fd;
  };
  auto bytesOf = [](Kind what, uint64_t arg, const std::string& text) {
    const shell::frames::Header h{what, static_cast<uint32_t>(text.size()), arg};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + text;
  };
  auto sendAll = [](int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  };
  auto frame = [&](int fd, Kind what, uint64_t arg, const std::string& text) {
    return sendAll(fd, bytesOf(what, arg, text));
  };
  const std::string post = std::string("\0", 1);
  struct Case {
    std::string url, body;
    uint64_t isString;
  } cases[] = {
      {"", "sin URL", 1},
      {"about:blank", "desde about:blank", 1},
      {"http://127.0.0.2/", "de otro origen", 1},
      {origin() + "/sin-url", "no es texto", 0},
      {origin() + "/sin-url", "con URL", 1},
  };
  int fd = link();
  uint64_t number = 0;
  for (const auto& c : cases) {
    EXPECT_TRUE(frame(fd, Kind::document, ++number, c.url)) << c.body;
    EXPECT_TRUE(frame(fd, Kind::post, c.isString, c.body + post)) << c.body;
  }
  expectMessage(id, "con URL");
  // A post whose text does not end with its NUL ends the link: what follows is not read. Both go in
  // one write, since the link may end before a second one.
  EXPECT_TRUE(sendAll(fd, bytesOf(Kind::post, 1, "sin NUL") + bytesOf(Kind::post, 1, "tras un marco roto" + post)));
  ::close(fd);
  fd = link();
  EXPECT_TRUE(frame(fd, Kind::document, 1, origin() + "/sin-url"));
  EXPECT_TRUE(frame(fd, Kind::post, 1, "por un enlace nuevo" + post));
  expectMessage(id, "por un enlace nuevo");
  ::close(fd);
}

// A page that posts faster than the main thread takes its messages is read only so far: while the
// main thread is held, the link stops reading once what it read for it keeps 64 MiB, whatever the
// size of each post, and the rest waits in the page's end of the socket. Once the main thread goes
// on, every message comes, in order.
TEST(Messages, ALinkIsNotReadFarAheadOfTheMainThread) {
  using shell::frames::Kind;
  constexpr size_t bound = size_t{64} << 20;
  int32_t id = openPage("/atasco", "");
  int fd = -1;
  onMain([&] { fd = shell::openLink(id); });
  ASSERT_GE(fd, 0);
  // The main thread is held by a job of its queue until the hold goes (at the latest when the test
  // ends, however it ends).
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, go = false;
    void release() {
      {
        std::lock_guard lock(mu);
        go = true;
      }
      cv.notify_all();
    }
  };
  const auto hold = std::make_shared<Hold>();
  const std::unique_ptr<Hold, void (*)(Hold*)> releasing(hold.get(), [](Hold* h) { h->release(); });
  shell::queue([hold] {
    std::unique_lock lock(hold->mu);
    hold->held = true;
    hold->cv.notify_all();
    hold->cv.wait(lock, [&] { return hold->go; });
  });
  {
    std::unique_lock lock(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lock, patience, [&] { return hold->held; }));
  }
  auto text = [](size_t i) { return std::to_string(i) + " " + std::string(1000, 'x'); };
  auto frame = [](Kind what, uint64_t arg, const std::string& body) {
    const shell::frames::Header h{what, static_cast<uint32_t>(body.size()), arg};
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + body;
  };
  // Writes as far as the socket takes it; false once it has taken nothing for a while.
  auto sendSome = [&](std::string& pending, int wait) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, wait) != 1) return false;
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) pending.erase(0, static_cast<size_t>(n));
    return n >= 0 || errno == EAGAIN;
  };
  std::string pending = frame(Kind::document, 1, origin() + "/atasco");
  size_t posts = 0, written = 0;
  while (written < 2 * bound) {
    while (pending.size() < 65536) pending += frame(Kind::post, 1, text(posts++) + std::string("\0", 1));
    const size_t before = pending.size();
    if (!sendSome(pending, 2000)) break;
    written += before - pending.size();
  }
  EXPECT_LT(written, 2 * bound) << "the link read on while the main thread was held";
  hold->release();
  while (!pending.empty()) ASSERT_TRUE(sendSome(pending, 30000));
  for (size_t i = 0; i < posts; ++i) {
    const std::string got = nextMessage(id);
    if (got != text(i)) {
      ADD_FAILURE() << "message " << i << " of " << posts << ": " << got.substr(0, 20);
      break;
    }
  }
  ::close(fd);
}

}  // namespace
}  // namespace shelltest
