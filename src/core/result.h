// A value or an error, never both.
//
//   core::Result<std::string> readName(const std::string& path) {
//     auto bytes = ZTRY(core::readFile(path));     // returns the error early
//     if (bytes.empty()) return core::Error::New("empty name");
//     return bytes;
//   }
//   auto name = readName(p);
//   if (!name.ok()) log(name.error().text()); else use(*name);
//
// Functions with nothing to return give back a plain `core::Error` (ok on success).
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "core/error.h"

namespace zederez::core {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // An error result; `err` must not be ok.
  Result(Error err) : err_(std::move(err)) {  // NOLINT(google-explicit-constructor)
    assert(!err_.ok());
  }

  bool ok() const { return value_.has_value(); }

  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  T valueOr(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace zederez::core
