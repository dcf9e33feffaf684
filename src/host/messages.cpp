// Page messages: the strict reading of their text into a pageMsg.
#include "host/messages.h"

#include <string_view>

#include "core/json.h"

// Ties each JSON key to the pageMsg member it fills and leaves the parsing to decodeObject; when
// that reports an error, the error is returned and the partly filled message is discarded.
core::Result<pageMsg> decodePageMsg(std::string_view text) {
  using namespace core::json;
  pageMsg m;
  const Field fields[] = {
      textField("op", &m.Op),     textField("url", &m.URL),  textField("id", &m.ID),        textField("text", &m.Text),
      textField("name", &m.Name), intField("size", &m.Size), textRefField("data", &m.Data), textField("path", &m.Path),
      textField("kind", &m.Kind), intField("port", &m.Port), textField("user", &m.User),
  };
  if (core::Status e = decodeObject(text, fields, Trailing::forbidden)) return core::fail(*e);
  return m;
}
