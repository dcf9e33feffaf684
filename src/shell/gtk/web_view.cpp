// The web views: the shared web context, what every view is given, the page messages with their
// acceptance checks, the navigation policy and the load-failure page.
#include <linux/limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/paths.h"
#include "shell/desk.h"
#include "shell/gtk/link_frames.h"
#include "shell/gtk/shell.h"

namespace shell {

std::string extensionDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "webext";
  buf[n] = '\0';
  return core::joinPath({core::dirName(buf), "webext"});
}

namespace {

void onDownload(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

}  // namespace

// One context for all windows, its data kept across runs under the data folder and its caches
// under HOME/.cache: both from HOME only, never from the XDG variables.
void createContext() {
  State& s = st();
  const std::string data = core::joinPath({core::dataDir(), "WebKit"});
  const std::string cache = core::cacheDir();
  (void)core::mkdirAll(data, 0700);
  (void)core::mkdirAll(cache, 0700);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  applyProxy(manager);
  s.context = webkit_web_context_new_with_website_data_manager(manager);
  // Cookies stay in memory unless given a file; the console's session must survive a restart.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               core::joinPath({data, "cookies.sqlite"}).c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);
  // Without the extension no page gets the message handler, so no message would ever arrive.
  const std::string extensions = extensionDir();
  if (!g_file_test(core::joinPath({extensions, "ulvo-desk-webext.so"}).c_str(), G_FILE_TEST_EXISTS))
    std::fprintf(stderr, "ULVO Desk: the WebKit extension is missing from %s\n", extensions.c_str());
  webkit_web_context_set_web_extensions_directory(s.context, extensions.c_str());
  // The extension delivers only to documents of the console origin.
  webkit_web_context_set_web_extensions_initialization_user_data(s.context, g_variant_new_string(s.originText.c_str()));
  g_signal_connect(s.context, "download-started", G_CALLBACK(onDownload), nullptr);

  s.content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(s.bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s.content, bridge);
  webkit_user_script_unref(bridge);
}

namespace {

// The web process extension of a new page asks for its link; page messages and deliveries then
// travel over it (link_open.cpp).
gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), frames::askLink) != 0) return FALSE;
  answerLink(view, message);
  return TRUE;
}

// The scheme exactly as written: the policy compares it case-sensitively.
std::string rawScheme(const std::string& uri) {
  size_t colon = uri.find(':');
  return colon == std::string::npos ? "" : uri.substr(0, colon);
}

gboolean decideNavigation(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = text(webkit_uri_request_get_uri(request));
  const std::string scheme = rawScheme(uri);
  if (core::sameOrigin(uri, st().origin) || scheme == "about" || scheme == "blob") {
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      (scheme == "https" || scheme == "http"))
    openExternally(uri);
  return TRUE;
}

// A response the view cannot show is ignored, so no download ever starts.
gboolean decideResponse(WebKitResponsePolicyDecision* decision) {
  if (webkit_response_policy_decision_is_mime_type_supported(decision))
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
  else webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return decideNavigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: return decideResponse(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  return FALSE;
}

// A page can never open a window or a pop-up: windows are opened only by the host.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The text of a single-quoted HTML attribute value.
std::string attributeText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A cancelled load changes nothing, and neither does an interruption our own policy caused (an
// ignored response): the page the user sees is still there.
bool leavesPageAlone(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

// The load-failure page in place of the view's document, with a link back to the URL; the line
// for standard error says why.
void showFailure(WebKitWebView* view, const std::string& url, const GError* error) {
  const std::string description = replaceAll(error->message, "<", "&lt;");
  const std::string page =
      "<html><body style='font:15px -apple-system;margin:15vh 10vw;color:#333'><h2>No se puede abrir la "
      "consola</h2><p>" +
      description + "</p><p><a href='" + attributeText(url) + "'>Reintentar</a></p></body></html>";
  std::fprintf(stderr, "ULVO Desk: fallo de carga: %s (%s %d, %s)\n", error->message, g_quark_to_string(error->domain),
               error->code, url.c_str());
  webkit_web_view_load_html(view, page.c_str(), st().originText.c_str());
}

gboolean onLoadFailed(WebKitWebView* view, WebKitLoadEvent, gchar* failingURI, GError* error, gpointer) {
  if (leavesPageAlone(error)) return TRUE;
  showFailure(view, failingURI && *failingURI ? failingURI : text(webkit_web_view_get_uri(view)), error);
  return TRUE;
}

// A page whose web process ended (a crash, memory pressure) would leave its window blank for
// good: it gets the load-failure page for the URL it showed, whose link loads it again in a new
// process, and the host ends what the page held.
void onWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "El proceso de la página ha fallado"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                        ? "El proceso de la página ha superado el límite de memoria"
                        : "El proceso de la página ha terminado";
  GError* error = g_error_new_literal(g_quark_from_static_string("web-process-terminated"), reason, why);
  showFailure(view, text(webkit_web_view_get_uri(view)), error);
  g_error_free(error);
  if (int32_t id = idOfView(view)) goOnPageGone(id);
}

}  // namespace

WebKitWebView* newWebView() {
  State& s = st();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager",
                                            s.content, "settings", settings, "website-policies", policies, nullptr));
  g_object_unref(settings);
  g_object_unref(policies);
  g_signal_connect(view, "user-message-received", G_CALLBACK(onUserMessage), handlerTag());
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), handlerTag());
  g_signal_connect(view, "create", G_CALLBACK(onCreate), handlerTag());
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), handlerTag());
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), handlerTag());
  connectPagePanels(view);
  return view;
}

}  // namespace shell
