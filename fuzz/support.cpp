/*
 * Turns a broken invariant into an abort.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>

namespace velon::fuzz {

void check(bool ok, std::string_view what) {
  if (ok) return;
  // The precision is needed because a string_view may lack a terminating NUL.
  std::fprintf(stderr, "invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace velon::fuzz
