/*
 * Checks the two ways in which errors are equal, by identity for New and by kind and text for
 * Fixed, and that both survive wrapping. It also covers Errorf's choice of cause and the two
 * states of Result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kavex::base {
namespace {

TEST(Error, NoErrorIsFalsyAndEmpty) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(Wrap(none, "context").ok());
}

TEST(Error, WrapReadsContextColonCauseAndKeepsTheCauseThroughAnyDepth) {
  const Error eof = Error::New("EOF");
  // Each Wrap puts its context in front, so the outermost call supplies the first words of the
  // message.
  Error e = Wrap(Wrap(Wrap(eof, "file to read the next line"), "replay"), "outer");
  EXPECT_EQ(e.Message(), "outer: replay: file to read the next line: EOF");
  EXPECT_TRUE(Is(e, eof));
  EXPECT_FALSE(Is(e, Error::New("EOF"))) << "a different error with the same text is not the same";
}

TEST(Error, FixedErrorsOfOneKindAreEqualByText) {
  const Error a = Error::Fixed("machine", "position not available");
  const Error b = Error::Fixed("machine", "position not available");
  const Error other_kind = Error::Fixed("dev", "position not available");
  EXPECT_TRUE(Is(Wrap(a, "registration failed"), b));
  // The text is the same and only the kind differs, which is enough to make the errors distinct.
  EXPECT_FALSE(Is(a, other_kind));
  EXPECT_EQ(a.Kind(), "machine");
}

TEST(Error, ErrorfWithWKeepsTheCause) {
  const Error stream = Error::New("grpc stream error");
  Error e = Errorf("%w: %s", stream, "connection reset");
  EXPECT_EQ(e.Message(), "grpc stream error: connection reset");
  EXPECT_TRUE(Is(e, stream));
  // Without a %w in the format Errorf goes through Error::New, hence the empty cause checked
  // below.
  Error plain = Errorf("cannot start the machine in start: %s", "WAITING");
  EXPECT_EQ(plain.Message(), "cannot start the machine in start: WAITING");
  EXPECT_TRUE(plain.Cause().ok());
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 5;
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 5);
  // error() can be called on a success too and then gives "no error".
  EXPECT_TRUE(v.error().ok());
  Result<int> e = Error::New("bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "bad");
}

}  // namespace
}  // namespace kavex::base
