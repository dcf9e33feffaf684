// Scripts the host runs in pages: deliveries through __ulvoDeskDeliver and named page calls.
#include "host/bridge.h"

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "host/host.h"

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

std::string deliver(const nlohmann::json& obj) {
  const std::string text = jsonText(obj);
  if (text.empty()) return {};
  std::string s = "window.__ulvoDeskDeliver && __ulvoDeskDeliver(";
  core::json::appendStringLiteral(s, text);
  s += ')';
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
