// Unicode letter case and word splitting for the journal's matching and the memory's
// case-insensitive comparisons (the core's helpers are ASCII only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zederez::memory {

// `s` with every code point lower-cased (Unicode simple mapping); bytes that are not UTF-8 are
// kept as they are.
std::string unicodeLower(std::string_view s);
// Case-insensitive equality by `unicodeLower`.
bool unicodeEqualFold(std::string_view a, std::string_view b);
// The maximal runs of Unicode letters and numbers (categories L and N) in `s`, in order.
std::vector<std::string> letterNumberRuns(std::string_view s);

}  // namespace zederez::memory
