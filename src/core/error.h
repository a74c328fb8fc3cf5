// Errors are values. An `Error` is either ok (empty, free to copy) or points at an immutable
// node holding a text, an optional wrapped cause and an optional typed detail.
//
// Fixed errors are sentinels: made once with `Error::New`, compared by identity through any depth
// of wrapping with `is`.
//
//   const core::Error kCameraAddress = core::Error::New("Check the camera address and try again.");
//   core::Error err = core::wrap(kCameraAddress, "configure camera: %w");
//   is(err, kCameraAddress);          // true
//   err.text();                       // "configure camera: Check the camera address and try
//   again."
//
// Typed details (a path error, a workspace status, a time-out flag) ride on a node and are found
// with `as<T>` anywhere in the chain:
//
//   core::Error e = core::pathError("open", "/x/credentials.bin", ENOENT);
//   if (const core::PathError* p = core::as<core::PathError>(e)) use(p->path);
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zederez::core {

class [[nodiscard]] Error {
 public:
  Error() = default;  // ok

  // A new distinct error; use for sentinels and one-off failures alike.
  static Error New(std::string text);
  // A new error carrying a typed detail, optionally wrapping a cause. The text is the whole text.
  template <class T>
  static Error withDetail(std::string text, T detail, Error cause = {});

  // The one test of an error: `if (!err.ok())`. There is no conversion to bool, which would read
  // the other way round from `Result`'s.
  bool ok() const { return node_ == nullptr; }

  // Full text, causes included ("" when ok).
  const std::string& text() const;
  // The wrapped cause (ok when none).
  const Error& cause() const;
  const std::any* detail() const;

  // Identity of this node: two copies of one sentinel are the same error.
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  friend Error wrap(Error cause, std::string_view format);

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  Error cause;
  std::any detail;
};

inline const std::any* Error::detail() const { return node_ ? &node_->detail : nullptr; }

template <class T>
Error Error::withDetail(std::string text, T detail, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::move(cause), std::any(std::move(detail))}));
}

// True when `err` or any error it wraps is `target` (identity, not text).
bool is(const Error& err, const Error& target);

// The first detail of type T in the chain, or null.
template <class T>
const T* as(const Error& err) {
  for (const Error* e = &err; !e->ok(); e = &e->cause()) {
    if (const T* d = std::any_cast<T>(e->detail())) return d;
  }
  return nullptr;
}

// Wraps `cause` with a text made from `format`, where "%w" stands for the cause's text:
// wrap(err, "read configuration: %w"). A format without "%w" gets ": <cause>" appended.
// Wrapping an ok error yields ok.
Error wrap(Error cause, std::string_view format);

// A file-system failure: the operation ("open", "rename", ...), the path and the cause
// (an errno value turned into its text, or another error).
struct PathError {
  std::string op;
  std::string path;
  int errnum = 0;  // 0 when the cause is an Error
};
// The one place errno becomes an error: text "op path: strerror(errnum)".
Error pathError(std::string_view op, std::string_view path, int errnum);
Error pathError(std::string_view op, std::string_view path, Error cause);
// The errno of the first path error in the chain (0 when none); e.g. isNotExist checks ENOENT.
int pathErrno(const Error& err);
bool isNotExist(const Error& err);

// A network or I/O operation that gave up because it took too long (not a context deadline).
struct Timeout {};
Error timeoutError(std::string text);
bool isTimeout(const Error& err);

// The two ways a context ends; `is(err, kCancelled)` recognises them through wrapping.
extern const Error kCancelled;         // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

// An errno turned into an error without a path (sockets, pipes, process calls).
Error sysError(std::string_view op, int errnum);

}  // namespace zederez::core

// Returns from the enclosing function when `expr` (an Error) is an error.
#define ZCHECK(expr)                                                  \
  do {                                                                \
    if (::zederez::core::Error zcheck_e_ = (expr); !zcheck_e_.ok()) { \
      return zcheck_e_;                                               \
    }                                                                 \
  } while (0)

// Evaluates a Result<T>; returns its error from the enclosing function, else yields the value:
//   auto bytes = ZTRY(readFile(path));
#define ZTRY(expr)                             \
  ({                                           \
    auto ztry_r_ = (expr);                     \
    if (!ztry_r_.ok()) return ztry_r_.error(); \
    std::move(ztry_r_).value();                \
  })
