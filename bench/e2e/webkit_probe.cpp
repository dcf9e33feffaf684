// A bare WebKitGTK window that plays the host for the demo console's pages, with no host logic:
// the yardstick the end-to-end benchmarks hold the real application against. It injects the same
// bridge script, answers "version", takes files ("save-*": decoded, counted, not written) and plays a
// tunnel manager with one connection, "c1", that pushes bytes into the page in 32 KiB chunks with 16
// credits and counts the bytes the page sends back.
//
// It takes one of three roads to the page. "link" (the application's own road): its own web process
// extension (probe-webext/ beside the executable) and a socket pair of its own with it, over which
// page messages and deliveries travel as the application's frames (shell/gtk/link_io.h), read and
// written from the main loop of each process. "extension": the same extension, user messages both
// ways. On both, deliveries are made 8-bit strings of the engine from their bytes. "eval": every
// delivery a script evaluated by the engine, page messages through a script message handler.
//
//   webkit_probe URL BRIDGE.js [--road link|extension|eval] [--size WIDTHxHEIGHT] [--send BYTES]
//                [--expect BYTES] [--repeat] [--round-trips N --sizes 1,100] [--setups N]
//
//   --send BYTES     bytes the connection pushes into the page once it is ready;
//   --expect BYTES   bytes from the page after which "received" is printed;
//   --repeat         every chunk the same text (WebKit does less work for a script text it has
//                    seen: the figure that shows how much a yardstick flatters itself that way);
//   --round-trips N  instead of streaming, sends one chunk of each size and waits for the page to
//                    echo it, N times per size, and prints "latency SIZE P50 P99 MAX" (µs) for each
//                    size, then "latency-done";
//   --setups N       then (or instead) announces N connections one after another, each answered by
//                    the page's "tcp-ready" and then one byte echoed, and prints "setup P50 P99 MAX
//                    TOTAL" (µs from the announcement to the echo; the total in ms), then
//                    "setup-done".
//
// Prints one line per event on standard output: "first-message MS", "saved BYTES MS" and
// "received BYTES MS" (milliseconds since the connection was announced to the page).
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/socket.h>
#include <webkit2/webkit2.h>

#include <linux/limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "shell/gtk/link_io.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t chunkBytes = 32768;

struct Probe {
  WebKitWebView* view = nullptr;
  bool extensionRoad = false;  // the link road or the user-message road
  bool linkRoad = false;
  // The link road's end of the socket pair, and its frames.
  int link = -1;
  guint writing = 0;
  shell::frames::Inbox in;
  shell::frames::Outbox out;
  Clock::time_point start = Clock::now();
  bool seenMessage = false;

  // File reception: bytes decoded per transfer id.
  std::map<std::string, std::pair<int64_t, Clock::time_point>> saves;

  // The tunnel's one connection, "c1".
  int64_t toSend = 0;     // bytes to push into the page
  int64_t toReceive = 0;  // bytes from the page after which "received" is printed
  bool repeat = false;
  int64_t sent = 0;
  int64_t received = 0;
  int64_t chunks = 0;
  int credits = 16;
  bool ready = false;
  Clock::time_point opened;
  // The script (or, on the extension road, the text) that delivers one full chunk, and where its
  // base64 text starts in it.
  std::string delivery;
  size_t dataAt = 0;

  // Round trips: the sizes still to measure, the times of the current one, when its chunk left.
  int roundTrips = 0;
  std::vector<int64_t> sizes;
  std::vector<double> times;
  Clock::time_point sentAt;
  bool awaiting = false;

  // Connection set-ups: how many are left, the current one's number and when it was announced.
  int setups = 0;
  int setupsDone = 0;
  std::string tunnel;
  std::vector<double> setupTimes;
  Clock::time_point setupAt;
};

Probe P;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(P.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The same delivery the host makes: on the eval road the object's JSON text as a string literal
// in a script, on the extension road the JSON text itself.
std::string deliveryText(const nlohmann::json& obj) {
  if (P.extensionRoad) return obj.dump();
  return "window.__ulvoDeskDeliver && __ulvoDeskDeliver(" + core::json::stringLiteral(obj.dump()) + ")";
}

// The engine copies a script before evaluate returns, and a user message's bytes are copied once
// into the message, so the same buffer serves the next chunk either way.
gboolean onLinkWritable(gint, GIOCondition, gpointer) {
  if (P.out.drain(P.link) == shell::frames::Sent::waiting) return G_SOURCE_CONTINUE;
  P.writing = 0;
  return G_SOURCE_REMOVE;
}

void send(const std::string& text) {
  if (!P.extensionRoad) {
    eval(text);
    return;
  }
  if (P.linkRoad) {
    if (P.link < 0) return;
    const shell::frames::Header h{shell::frames::Kind::deliver, static_cast<uint32_t>(text.size()), 0};
    if (P.out.send(P.link, h, text.data()) == shell::frames::Sent::waiting && !P.writing)
      P.writing = g_unix_fd_add(P.link, G_IO_OUT, onLinkWritable, nullptr);
    return;
  }
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GVariant* body = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE);
  g_bytes_unref(bytes);
  webkit_web_view_send_message_to_page(P.view, webkit_user_message_new("deliver", body), nullptr, nullptr, nullptr);
}

void deliver(const nlohmann::json& obj) { send(deliveryText(obj)); }

// The delivery of a full chunk is built once; what changes from chunk to chunk is written over its
// first eight base64 characters (six bytes): the chunk's number. So every chunk is a text of its
// own, as real data is, and the probe pays for nothing else.
void buildDelivery() {
  std::string chunk;
  for (int64_t i = 0; i < chunkBytes; i++) chunk.push_back(static_cast<char>((i * 2654435761u) >> 24));
  const std::string data = core::base64::encode(chunk);
  P.delivery = deliveryText({{"t", "tcp-data"}, {"conn", "c1"}, {"data", data}});
  P.dataAt = P.delivery.find(data);
}

void stampChunkNumber(int64_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 8; i++) P.delivery[P.dataAt + static_cast<size_t>(i)] = alphabet[(n >> (6 * (7 - i))) & 63];
}

// One chunk of the size now measured, answered by the page's echo.
void sendRoundTrip() {
  if (P.sizes.empty()) return;
  P.awaiting = true;
  P.sentAt = Clock::now();
  deliver({{"t", "tcp-data"}, {"conn", "c1"}, {"data", core::base64::encode(std::string(P.sizes.front(), '\x5a'))}});
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string setupConn() { return "s" + std::to_string(P.setupsDone + 1); }

// A new connection announced as the host does, to be answered with "tcp-ready", then one byte the
// page echoes; the probe then closes it as the host does when its local client closes.
void nextSetup() {
  if (P.setupsDone >= P.setups) {
    double total = 0;
    for (double t : P.setupTimes) total += t;
    std::printf("setup %.1f %.1f %.1f %.1f\nsetup-done\n", percentile(P.setupTimes, 0.5),
                percentile(P.setupTimes, 0.99), percentile(P.setupTimes, 1.0), total / 1000);
    std::fflush(stdout);
    return;
  }
  P.setupAt = Clock::now();
  deliver({{"t", "tcp-open"}, {"id", P.tunnel}, {"conn", setupConn()}});
}

void setupEchoed() {
  P.setupTimes.push_back(std::chrono::duration<double, std::micro>(Clock::now() - P.setupAt).count());
  deliver({{"t", "tcp-close"}, {"conn", setupConn()}});
  P.setupsDone++;
  nextSetup();
}

void echoed() {
  if (!P.awaiting) return;
  P.awaiting = false;
  P.times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - P.sentAt).count());
  if (static_cast<int>(P.times.size()) >= P.roundTrips) {
    std::printf("latency %lld %.1f %.1f %.1f\n", static_cast<long long>(P.sizes.front()), percentile(P.times, 0.5),
                percentile(P.times, 0.99), percentile(P.times, 1.0));
    P.times.clear();
    P.sizes.erase(P.sizes.begin());
    if (P.sizes.empty()) std::printf("latency-done\n");
    std::fflush(stdout);
    if (P.sizes.empty() && P.setups > 0) nextSetup();
  }
  sendRoundTrip();
}

void pump() {
  if (P.roundTrips > 0) {
    if (P.ready && !P.awaiting) sendRoundTrip();
    return;
  }
  while (P.ready && P.credits > 0 && P.sent < P.toSend) {
    P.credits--;
    const int64_t n = std::min(chunkBytes, P.toSend - P.sent);
    P.sent += n;
    if (n < chunkBytes) {
      std::string tail(static_cast<size_t>(n), '\x5a');
      deliver({{"t", "tcp-data"}, {"conn", "c1"}, {"data", core::base64::encode(tail)}});
      continue;
    }
    if (!P.repeat) stampChunkNumber(P.chunks++);
    send(P.delivery);
  }
}

// data: the message's "data", which is not parsed with the rest.
void onOp(const nlohmann::json& m, std::string_view data) {
  const std::string op = m.value("op", "");
  const std::string id = m.value("id", "");
  if (op == "version") {
    eval("window.ulvoDeskVersion && ulvoDeskVersion(\"0.11.6\", 'linux')");
  } else if (op == "title") {
    gtk_window_set_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(P.view))), m.value("text", "").c_str());
  } else if (op == "save-begin") {
    P.saves[id] = {0, Clock::now()};
  } else if (op == "save-chunk") {
    auto it = P.saves.find(id);
    if (it == P.saves.end()) return;
    auto bytes = core::base64::decode(data);
    if (bytes) it->second.first += static_cast<int64_t>(bytes->size());
  } else if (op == "save-end") {
    auto it = P.saves.find(id);
    if (it == P.saves.end()) return;
    std::printf("saved %lld %.1f\n", static_cast<long long>(it->second.first), msSince(it->second.second));
    std::fflush(stdout);
    eval("window.ulvoDeskSaved && ulvoDeskSaved(" + core::json::stringLiteral(id) + ", \"/dev/null\", '')");
    P.saves.erase(it);
  } else if (op == "tunnel-open") {
    P.tunnel = id;
    deliver({{"t", "tunnel-listening"}, {"id", id}, {"local", 1}});
    if (P.roundTrips == 0 && P.setups > 0) {
      nextSetup();
    } else if (P.toSend > 0 || P.toReceive > 0 || P.roundTrips > 0) {
      P.opened = Clock::now();
      deliver({{"t", "tcp-open"}, {"id", id}, {"conn", "c1"}});
    }
  } else if (P.setups > 0 && id == setupConn() && (op == "tcp-ready" || op == "tcp-data")) {
    if (op == "tcp-ready") deliver({{"t", "tcp-data"}, {"conn", id}, {"data", core::base64::encode("x")}});
    else setupEchoed();
  } else if (op == "tcp-ready" && id == "c1") {
    P.ready = true;
    pump();
  } else if (op == "tcp-ack" && id == "c1") {
    if (P.credits < 16) P.credits++;
    pump();
  } else if (op == "tcp-data" && id == "c1") {
    if (P.roundTrips > 0) {
      echoed();
      return;
    }
    auto bytes = core::base64::decode(data);
    if (bytes) P.received += static_cast<int64_t>(bytes->size());
    if (P.toReceive > 0 && P.received >= P.toReceive) {
      std::printf("received %lld %.1f\n", static_cast<long long>(P.received), msSince(P.opened));
      std::fflush(stdout);
      P.toReceive = 0;
    }
  }
}

// The base64 payload is cut out before parsing, so the probe pays only for decoding it: the
// probe is the yardstick, and should be as light as a native side can be.
void onText(std::string_view text) {
  if (!P.seenMessage) {
    P.seenMessage = true;
    std::printf("first-message %.1f\n", msSince(P.start));
    std::fflush(stdout);
  }
  std::string_view data;
  std::string rest;
  constexpr std::string_view key = "\"data\":\"";
  if (auto at = text.find(key); at != std::string_view::npos) {
    const auto start = at + key.size();
    const auto end = text.find('"', start);
    if (end == std::string_view::npos) return;
    data = text.substr(start, end - start);
    rest.append(text.substr(0, start)).append(text.substr(end));
  } else {
    rest = text;
  }
  auto m = nlohmann::json::parse(rest, nullptr, false);
  if (!m.is_object()) return;
  onOp(m, data);
}

void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text(raw);
  g_free(raw);
  onText(text);
}

// Page messages over the link, each taken where it lies in the read buffer (without its NUL).
gboolean onLinkReadable(gint fd, GIOCondition, gpointer) {
  return shell::frames::serve(fd, P.in,
                              [](const shell::frames::Header& h, const char* text) {
                                if (h.what == shell::frames::Kind::post && h.length > 0)
                                  onText(std::string_view(text, h.length - 1));
                                return true;
                              })
             ? G_SOURCE_CONTINUE
             : G_SOURCE_REMOVE;
}

// On the link road the extension's ask is answered with its end of a new socket pair; on the
// user-message road with none, so it keeps to user messages.
void answerLink(WebKitUserMessage* ask) {
  int pair[2] = {-1, -1};
  GUnixFDList* fds = nullptr;
  if (P.linkRoad && P.link < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0) {
    // The application's socket buffers.
    const int size = 1 << 20;
    for (int fd : pair) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    P.link = pair[0];
    g_unix_fd_add(P.link, G_IO_IN, onLinkReadable, nullptr);
    fds = g_unix_fd_list_new_from_array(&pair[1], 1);
  }
  WebKitUserMessage* answer = fds ? webkit_user_message_new_with_fd_list(shell::frames::askLink, nullptr, fds)
                                  : webkit_user_message_new(shell::frames::askLink, nullptr);
  if (fds) g_object_unref(fds);
  webkit_user_message_send_reply(ask, answer);
}

// The extension sends every posted string's bytes as they are, unchecked.
gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), shell::frames::askLink) == 0) {
    answerLink(message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), "ulvo") != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) return TRUE;
  gsize n = 0;
  const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(params, &n, 1));
  onText(std::string_view(bytes, n));
  return TRUE;
}

// The folder of the probe's extension, beside the executable.
std::string extensionDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "probe-webext";
  buf[n] = '\0';
  std::string dir(buf);
  return dir.substr(0, dir.rfind('/')) + "/probe-webext";
}

std::string readAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: webkit_probe URL BRIDGE.js [--road link|extension|eval] [--size WIDTHxHEIGHT] [--send BYTES]"
                 " [--expect BYTES] [--repeat] [--round-trips N --sizes 1,100] [--setups N]\n");
    return 2;
  }
  int width = 1440, height = 900;
  for (int i = 3; i < argc; i++) {
    const std::string opt = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (opt == "--repeat") {
      P.repeat = true;
      continue;
    }
    if (opt == "--send") P.toSend = std::atoll(value);
    else if (opt == "--expect") P.toReceive = std::atoll(value);
    else if (opt == "--size") std::sscanf(value, "%dx%d", &width, &height);
    else if (opt == "--road") {
      P.linkRoad = std::string(value) == "link";
      P.extensionRoad = P.linkRoad || std::string(value) == "extension";
    } else if (opt == "--round-trips") P.roundTrips = std::atoi(value);
    else if (opt == "--setups") P.setups = std::atoi(value);
    else if (opt == "--sizes") {
      std::istringstream list(value);
      for (std::string size; std::getline(list, size, ',');) P.sizes.push_back(std::atoll(size.c_str()));
    }
    i++;
  }
  buildDelivery();
  gtk_init(&argc, &argv);

  const std::string bridge = readAll(argv[2]);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!P.extensionRoad) {
    g_signal_connect(content, "script-message-received::ulvo", G_CALLBACK(onScriptMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "ulvo");
  }
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // A web context of its own, with the settings the application gives its views.
  WebKitWebContext* context = webkit_web_context_new();
  if (P.extensionRoad) webkit_web_context_set_web_extensions_directory(context, extensionDir().c_str());
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  P.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
  if (P.extensionRoad) g_signal_connect(P.view, "user-message-received", G_CALLBACK(onUserMessage), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_title(GTK_WINDOW(window), "webkit_probe");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(P.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(P.view, argv[1]);
  gtk_main();
  return 0;
}
