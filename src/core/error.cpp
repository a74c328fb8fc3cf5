/*
 * Builds immutable error nodes and walks their chains. Each constructor formats the full text at
 * once, so text() just returns a stored string, while causes and typed details stay reachable by
 * following cause() until it is ok.
 */
#include "core/error.h"

#include <cstring>

namespace zederez::core {

namespace {
// The accessors return references, so an ok error, which has no node, needs lasting objects to
// refer to.
const std::string kEmpty;
const Error kNone;
}  // namespace

const Error kCancelled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), Error(), std::any()}));
}

const std::string& Error::text() const { return node_ ? node_->text : kEmpty; }

const Error& Error::cause() const { return node_ ? node_->cause : kNone; }

bool is(const Error& err, const Error& target) {
  // The loop stops before comparing an ok error, so without this line ok would not match ok.
  if (target.ok()) return err.ok();
  for (const Error* e = &err; !e->ok(); e = &e->cause()) {
    if (e->sameAs(target)) return true;
  }
  return false;
}

Error wrap(Error cause, std::string_view format) {
  using Node = Error::Node;
  if (cause.ok()) return cause;
  std::string text;
  // Only the first "%w" is replaced. With the cause "x", both "read: %w" and plain "read" give
  // "read: x".
  size_t at = format.find("%w");
  if (at == std::string_view::npos) {
    text.append(format).append(": ").append(cause.text());
  } else {
    text.append(format.substr(0, at)).append(cause.text()).append(format.substr(at + 2));
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), std::move(cause), std::any()}));
}

Error sysError(std::string_view op, int errnum) {
  std::string text(op);
  text.append(": ").append(std::strerror(errnum));
  return Error::New(std::move(text));
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(errnum));
  return Error::withDetail(std::move(text), PathError{std::string(op), std::string(path), errnum});
}

Error pathError(std::string_view op, std::string_view path, Error cause) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(cause.text());
  // An errnum of 0 hides any errno deeper in the chain, because pathErrno stops at the first path
  // error: isNotExist is false here even when `cause` carries ENOENT.
  return Error::withDetail(std::move(text), PathError{std::string(op), std::string(path), 0},
                           std::move(cause));
}

int pathErrno(const Error& err) {
  const PathError* p = as<PathError>(err);
  return p ? p->errnum : 0;
}

bool isNotExist(const Error& err) { return pathErrno(err) == ENOENT; }

Error timeoutError(std::string text) { return Error::withDetail(std::move(text), Timeout{}); }

bool isTimeout(const Error& err) { return as<Timeout>(err) != nullptr; }

}  // namespace zederez::core
