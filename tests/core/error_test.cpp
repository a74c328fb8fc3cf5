/*
 * Checks that an error keeps its identity, text and typed cause through wrapping, and that
 * failures travel up through Result. Errors are matched by identity with is and by type with as.
 * The Result test runs through half, quarter and check, each built on the one before.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/result.h"

namespace zederez::core {
namespace {

const Error kSentinel = Error::New("camera gone");

TEST(Error, OkIsEmpty) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_TRUE(wrap(Error(), "x: %w").ok());
}

TEST(Error, SentinelSurvivesDeepWrapping) {
  // The outermost format has no %w, so the cause text is appended after a colon, giving "c: " and
  // then the inner text.
  Error e = wrap(wrap(wrap(kSentinel, "a: %w"), "b: %w"), "c");
  EXPECT_TRUE(is(e, kSentinel));
  EXPECT_EQ(e.text(), "c: b: a: camera gone");
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(is(Error::New("camera gone"), kSentinel));
  EXPECT_FALSE(is(e, kCancelled));
}

TEST(Error, WrapFormatKeepsCauseTextInPlace) {
  Error e = wrap(pathError("open", "/d/.env.local", ENOENT), "read configuration: %w");
  EXPECT_EQ(e.text(), "read configuration: open /d/.env.local: No such file or directory");
  ASSERT_NE(as<PathError>(e), nullptr);
  EXPECT_EQ(as<PathError>(e)->path, "/d/.env.local");
  EXPECT_TRUE(isNotExist(e));
  EXPECT_EQ(wrap(kSentinel, "[%w]").text(), "[camera gone]");
}

TEST(Error, PathErrorWithErrorCause) {
  Error e = pathError("rename", "/a", kSentinel);
  EXPECT_TRUE(is(e, kSentinel));
  // The cause is an Error and not an errno, so there is no number to report.
  EXPECT_EQ(pathErrno(e), 0);
  EXPECT_EQ(e.text(), "rename /a: camera gone");
}

TEST(Error, TimeoutsRecognisedThroughWrapping) {
  Error t = wrap(timeoutError("dial timed out"), "sync: %w");
  EXPECT_TRUE(isTimeout(t));
  EXPECT_FALSE(isTimeout(kSentinel));
}

Result<int> half(int v) {
  if (v % 2) return Error::New("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  int h = ZTRY(half(v));
  // ZTRY returns a failure straight from quarter: 6 halves to 3, and this second call then fails
  // with "odd".
  return ZTRY(half(h));
}

Error check(int v) {
  ZCHECK(quarter(v).ok() ? Error() : Error::New("not divisible"));
  return Error();
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().text(), "odd");
  EXPECT_FALSE(quarter(6).ok());
  EXPECT_EQ(quarter(6).valueOr(-1), -1);
  EXPECT_TRUE(check(4).ok());
  EXPECT_EQ(check(5).text(), "not divisible");
}

}  // namespace
}  // namespace zederez::core
