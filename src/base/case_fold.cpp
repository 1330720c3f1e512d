/*
 * Compares UTF-8 texts one code point at a time, folding both sides through a table found by
 * binary search, which relies on the table being sorted by its from field.
 */
#include "base/case_fold.h"

#include <algorithm>

#include "base/case_folding_table.h"
#include "base/utf8.h"

namespace velon {

std::int32_t foldCase(std::int32_t codePoint) {
  auto table = caseFoldingTable();
  auto it = std::ranges::lower_bound(table, codePoint, {}, &CaseFolding::from);
  return it != table.end() && it->from == codePoint ? it->to : codePoint;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Utf8Rune ra = decodeUtf8(a, i), rb = decodeUtf8(b, j);
    if (ra.codePoint < 0 || rb.codePoint < 0) {
      // A negative code point marks an invalid byte; two of them match only when the raw bytes
      // agree.
      if (ra.codePoint != rb.codePoint || a[i] != b[j]) return false;
    } else if (ra.codePoint != rb.codePoint && foldCase(ra.codePoint) != foldCase(rb.codePoint)) {
      return false;
    }
    i += ra.length;
    j += rb.length;
  }
  return i == a.size() && j == b.size();
}

}  // namespace velon
