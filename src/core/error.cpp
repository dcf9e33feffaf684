// Errors built from errno values.
#include "core/error.h"

#include <cstring>

namespace core {

Error errnoError(const std::string& context, int err) {
  std::string text = context.empty() ? std::string() : context + ": ";
  return Error(text + std::strerror(err));
}

}  // namespace core
