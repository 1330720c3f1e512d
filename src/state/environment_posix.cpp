/*
 * Looks a variable up with getenv and copies it; one defined as empty gives an empty string.
 */
#include "state/environment.h"

#include <cstdlib>

namespace velon::state {

std::optional<std::string> lookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace velon::state
