// JSON in and out, one way for the whole program. nlohmann/json is the document type; these
// helpers never throw.
//
//   auto doc = core::parseJSON(reply);            // strict, bounded nesting; Result<json>
//   if (!doc.ok()) return kInvalidReply;
//   std::string text = core::dumpJSON(table);      // compact; bad UTF-8 becomes U+FFFD
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace zederez::core {

// Far above any document the program exchanges, far below what the recursive copy, dump and
// destruction of a document can take on a thread's stack.
inline constexpr int kMaxJSONDepth = 64;

// The deepest nesting of arrays and objects in `text` (0 for a scalar), counted outside strings.
// Stops counting once past `limit` and returns limit + 1.
int jsonDepth(std::string_view text, int limit = kMaxJSONDepth);

// A whole JSON text, strictly: one value, nothing but white space after it, nesting at most
// kMaxJSONDepth. The error text says only "invalid JSON" or "JSON nested too deeply".
Result<nlohmann::json> parseJSON(std::string_view text);
Result<nlohmann::ordered_json> parseOrderedJSON(std::string_view text);

// parseOrderedJSON, except that a value lying deeper than kMaxJSONDepth is left out (with its
// member or array element; the containers above it stay, emptied of it) instead of failing the
// whole text, and `tooDeep` is told where: the member keys and array indexes (as decimal text)
// from the root down to the value left out, once per such value. No part of a deep value is
// built. For documents in which one deep part must fail alone (a command in a sync reply).
Result<nlohmann::ordered_json> parseOrderedJSONPruned(
    std::string_view text,
    const std::function<void(const std::vector<std::string>& path)>& tooDeep);

// Compact text of `j`. Strings that are not UTF-8 are written with U+FFFD in place of the bad
// bytes instead of throwing.
std::string dumpJSON(const nlohmann::json& j);
std::string dumpJSON(const nlohmann::ordered_json& j);

}  // namespace zederez::core
