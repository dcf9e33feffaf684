// Scripts the host runs in pages: deliveries through __ulvoDeskDeliver and named page calls.
#include "host/bridge.h"

#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/json.h"
#include "host/host.h"
#include "shell/desk.h"

std::string jsString(std::string_view text) { return core::json::stringLiteral(text); }

namespace {

bool appendJSON(std::string& out, const nlohmann::json& v) {
  using t = nlohmann::json::value_t;
  switch (v.type()) {
    case t::null: out += "null"; return true;
    case t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case t::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case t::string: core::json::appendStringLiteral(out, v.get_ref<const std::string&>()); return true;
    case t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!appendJSON(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case t::object: {
      // nlohmann::json keeps members in a std::map: ascending name order.
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        core::json::appendStringLiteral(out, k);
        out += ':';
        if (!appendJSON(out, e)) return false;
      }
      out += '}';
      return true;
    }
    default:  // floating point and binary values are never sent
      return false;
  }
}

}  // namespace

std::string jsonText(const nlohmann::json& obj) {
  std::string out;
  if (!obj.is_object() || !appendJSON(out, obj)) return {};
  return out;
}

namespace pageScript {

constexpr std::string_view deliverCall = "window.__ulvoDeskDeliver && __ulvoDeskDeliver(";

std::string deliver(const nlohmann::json& obj) {
  const std::string text = jsonText(obj);
  if (text.empty()) return {};
  std::string s(deliverCall);
  core::json::appendStringLiteral(s, text);
  s += ')';
  return s;
}

// The script is the call, the string literal of the JSON text and ")". Escaping goes character by
// character, so the literal can be written in three pieces: the escaped text before the base64,
// the base64 as it is (none of its characters is escaped, neither in the JSON text nor in the
// literal around it), and the escaped text after it.
ownedScript deliverData(std::string_view conn, std::string_view bytes) {
  std::string head(deliverCall);
  core::json::appendStringLiteral(head, "{\"conn\":" + core::json::stringLiteral(conn) + ",\"data\":\"");
  head.pop_back();  // the literal goes on
  static const std::string tail = [] {
    std::string t = core::json::stringLiteral("\",\"t\":\"tcp-data\"}");
    t.erase(0, 1);  // the literal began before
    return t + ')';
  }();
  const size_t size = head.size() + core::base64::encodedSize(bytes.size()) + tail.size();
  ownedScript s;
  s.text.reset(static_cast<char*>(std::malloc(size + 1)));
  if (!s.text) throw std::bad_alloc();
  char* o = s.text.get();
  std::memcpy(o, head.data(), head.size());
  o += head.size();
  o += core::base64::encodeInto(o, bytes);
  std::memcpy(o, tail.data(), tail.size());
  o[tail.size()] = '\0';
  s.size = size;
  return s;
}

std::string version(std::string_view v) {
  return "window.ulvoDeskVersion && ulvoDeskVersion(" + jsString(v) + ", 'linux')";
}

std::string saved(std::string_view id, std::string_view path) {
  return "window.ulvoDeskSaved && ulvoDeskSaved(" + jsString(id) + ", " + jsString(path) + ", '')";
}

std::string saveFailed(std::string_view id, std::string_view error) {
  return "window.ulvoDeskSaved && ulvoDeskSaved(" + jsString(id) + ", '', " + jsString(error) + ")";
}

std::string end() { return "window.ulvoDeskEnd && ulvoDeskEnd()"; }

}  // namespace pageScript

void host::postTo(int32_t id, const nlohmann::json& obj) const {
  const std::string script = pageScript::deliver(obj);
  if (!script.empty()) eval(id, script);
}

void host::postData(int32_t id, std::string_view conn, std::string_view bytes) const {
  ownedScript script = pageScript::deliverData(conn, bytes);
  deskEvalOwned(id, script.text.release(), script.size);
}
