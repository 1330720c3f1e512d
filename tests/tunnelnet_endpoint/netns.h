#pragma once
// Tests that open sockets run only inside the private network namespace of the test script.

#include <cstdlib>
#include <string_view>

namespace velon::tunnelnet::testing {

inline constexpr const char* kNamespaceSkipReason =
    "needs the private network namespace of scripts/test.sh (VELON_TEST_NETNS=1)";

inline bool insideTestNamespace() {
  const char* value = std::getenv("VELON_TEST_NETNS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace velon::tunnelnet::testing
