// The delivery road (docs/architecture.md), page to host, step 2, on the web process's main
// thread: the top frame's current document, counted anew for each document of the frame and
// announced to the UI process (its number and URL) before anything of it is sent, so the UI
// process judges every page message by the document that posted it; and a delivery goes to the
// page only while the document it was meant for is current (page_calls.cpp).
#include "shell/gtk/webext/link.h"

namespace webext {

// document.URL, not the frame's URI, which may already name a load in progress (as after an
// ignored response). Comparing the engine's text with the last one costs a copy of the URL, and
// spares parsing it for every message and delivery.
Document currentDocument(WebKitWebPage* page) {
  Link* l = linkOf(page);
  if (!l) return {0, false};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitDOMDocument* doc = webkit_web_page_get_dom_document(page);
  gpointer was = g_weak_ref_get(&l->document);
  gchar* url = doc ? webkit_dom_document_get_url(doc) : nullptr;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (was) g_object_unref(was);
  const bool fresh = static_cast<gpointer>(doc) != was;
  if (fresh) {
    ++l->number;
    g_weak_ref_set(&l->document, doc);
    l->refused = false;
  }
  if (l->fd < 0 && !l->asking && !l->refused) ask(*l);
  const std::string_view raw = url ? url : "";
  if (fresh || !l->announced || raw != l->url) {
    l->url = raw;
    gchar* valid = g_utf8_make_valid(l->url.c_str(), -1);
    l->console = core::sameOrigin(valid, consoleOrigin());
    l->announced = true;
    sendFrame(*l, shell::frames::Kind::document, l->number, valid);
    g_free(valid);
  }
  g_free(url);
  return {l->number, l->console};
}

}  // namespace webext
