/*
 * Checks that an error chain keeps its texts, its identity and its code when it is wrapped, and
 * that Result carries either a value or such a chain. The cases build chains with Wrap, WrapText
 * and the coded and status node types, then look through them with Unwrap, Is, As, AsError and
 * StatusOf. Two local node types offer user-facing fields without being an Error, and AsError has
 * to turn those fields into one.
 */
#include "base/err.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/result.h"

namespace tw {
namespace {

// An error of another package that reports a code, as the mount daemon's does.
struct DaemonError : ErrorNode, UserCodedError {
  std::string Text() const override { return "daemon says no"; }
  Fields UserError() const override { return {"mount_failed", "mount failed", "Run tw mount again."}; }
};

// A coded error of another package that wraps a cause.
struct DaemonOver : DaemonError {
  explicit DaemonOver(Err cause) : cause(std::move(cause)) {}
  Err Unwrap() const override { return cause; }
  Err cause;
};

TEST(Err, WrapTexts) {
  Err cause = Errorf("open {}: {}", "/x", "no such file or directory");
  struct Case {
    const char* name;
    Err err;
    const char* want;
  };
  // Node types such as Error and StatusError convert to Err on their own here. A coded error's
  // text puts its hint on a second line, and a status keeps its prefix when wrapped.
  const Case cases[] = {
      {"plain", cause, "open /x: no such file or directory"},
      {"wrapped", Wrap(cause, "reading config"), "reading config: open /x: no such file or directory"},
      {"twice", Wrap(Wrap(cause, "b"), "a"), "a: b: open /x: no such file or directory"},
      {"empty context", Wrap(cause, ""), "open /x: no such file or directory"},
      {"text around the cause", WrapText(cause, "could not start (open /x failed)"), "could not start (open /x failed)"},
      {"coded with hint", Error("not_logged_in", "not logged in", "Run tw auth login."),
       "not logged in\nhint: Run tw auth login."},
      {"coded without hint", UserError("invalid_args", "expected 1 argument(s), got 2"),
       "expected 1 argument(s), got 2"},
      {"status", StatusError(StatusCode::NotFound, "no such slice"), "rpc error: code = NotFound desc = no such slice"},
      {"status wrapped", Wrap(StatusError(StatusCode::PermissionDenied, "denied"), "listing"),
       "listing: rpc error: code = PermissionDenied desc = denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.err.Text());
  }
  // Wrapping success stays success, so a caller may wrap a result without testing it first.
  EXPECT_FALSE(Wrap(Err(), "nothing failed"));
  EXPECT_EQ("", Err().Text());
  EXPECT_TRUE(Err().ok());
}

TEST(Err, ChainWalking) {
  Err root = MakeError("root");
  Err chain = Wrap(WrapText(Wrap(root, "inner"), "middle text"), "outer");
  EXPECT_TRUE(chain.Is(root));
  EXPECT_FALSE(chain.Is(MakeError("root")));  // identity, not text
  EXPECT_EQ("middle text", chain.Unwrap().Text());
  EXPECT_EQ("inner: root", chain.Unwrap().Unwrap().Text());
  // Three steps lead from outer through the middle text and inner to the very node root holds,
  // since wrapping shares the cause's node and does not copy it.
  EXPECT_TRUE(chain.Unwrap().Unwrap().Unwrap().Is(root));
  EXPECT_FALSE(root.Unwrap());
  EXPECT_TRUE(Err().Is(Err()));
  EXPECT_FALSE(chain.Is(Err()));

  // The inner and root nodes are PlainErrors too; As gives the outermost match, so the message is
  // outer.
  auto* plain = chain.As<PlainError>();
  ASSERT_NE(nullptr, plain);
  EXPECT_EQ("outer", plain->message());
  EXPECT_NE(nullptr, chain.As<WrappedTextError>());
  EXPECT_EQ(nullptr, chain.As<StatusError>());
  EXPECT_FALSE(chain.Has<Error>());

  Err canceled = Wrap(Canceled(), "waiting for publish");
  EXPECT_TRUE(canceled.Is(Canceled()));
  EXPECT_FALSE(canceled.Is(DeadlineExceeded()));
  EXPECT_EQ("waiting for publish: context canceled", canceled.Text());
  EXPECT_EQ("context deadline exceeded", DeadlineExceeded().Text());
}

TEST(Err, CodedErrorsSeeThroughToTheirCause) {
  Error coded("sync_conflicts", "sync left conflicts", "Resolve them.");
  coded.Cause = Wrap(Canceled(), "syncing");
  // Passing coded makes a copy for the chain, so its Cause has to be set before this line for Is()
  // and AsError() to see it.
  Err err = Wrap(coded, "outer");
  EXPECT_TRUE(err.Is(Canceled()));
  auto found = AsError(err);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ("sync_conflicts", found->Code);
  EXPECT_EQ("Resolve them.", found->Hint);
  EXPECT_TRUE(found->Cause.Is(Canceled()));
}

TEST(AsError, Table) {
  Err daemon = Wrap(DaemonError(), "mounting");
  Error inner("not_found", "slice not found");
  inner.Retriable = true;
  inner.RemediationCommand = "tw slice list";

  // No Error is in this chain, so the code, message and hint come from UserError(), which says
  // nothing about retrying or a command; those two keep their defaults.
  auto a = AsError(daemon);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ("mount_failed", a->Code);
  EXPECT_EQ("mount failed", a->Message);
  EXPECT_EQ("Run tw mount again.", a->Hint);
  EXPECT_FALSE(a->Retriable);
  EXPECT_EQ("", a->RemediationCommand);
  EXPECT_EQ(daemon.Text(), a->Cause.Text());  // the whole error given

  // An Error anywhere wins over a UserCodedError nearer the top.
  auto b = AsError(Wrap(Err(std::make_shared<DaemonOver>(inner)), "outer"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ("not_found", b->Code);
  EXPECT_TRUE(b->Retriable);
  EXPECT_EQ("tw slice list", b->RemediationCommand);

  EXPECT_FALSE(AsError(MakeError("plain")).has_value());
  EXPECT_FALSE(AsError(Err()).has_value());
}

TEST(StatusError, CodesAndNames) {
  EXPECT_EQ("Unauthenticated", StatusCodeName(StatusCode::Unauthenticated));
  EXPECT_EQ("OK", StatusCodeName(StatusCode::OK));
  EXPECT_EQ("Code(99)", StatusCodeName(static_cast<StatusCode>(99)));
  Err err = Wrap(StatusError(StatusCode::Unavailable, "down", MakeError("connection refused")), "calling");
  EXPECT_EQ(StatusCode::Unavailable, StatusCodeOf(err));
  ASSERT_NE(nullptr, StatusOf(err));
  EXPECT_EQ("down", StatusOf(err)->message);
  EXPECT_EQ("connection refused", StatusOf(err)->cause.Text());
  // An error without a status also gives OK, so OK here does not mean success; the Err itself has
  // to be tested for that.
  EXPECT_EQ(StatusCode::OK, StatusCodeOf(MakeError("x")));
  EXPECT_EQ(nullptr, StatusOf(Err()));
}

TEST(Result, ValueOrError) {
  Result<std::string> good = std::string("v");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ("v", *good);
  EXPECT_EQ(1u, good->size());
  Result<std::string> bad = MakeError("failed");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("failed", bad.error().Text());
  EXPECT_EQ("fallback", bad.value_or("fallback"));
  Result<int> coded = Error("invalid_args", "bad");
  EXPECT_FALSE(coded.ok());
  EXPECT_TRUE(AsError(coded.error()).has_value());
  std::string moved = *std::move(good);
  EXPECT_EQ("v", moved);
}

#ifdef NDEBUG
TEST(Result, EmptyErrorStillFails) {
  Result<int> r = Err();
  EXPECT_FALSE(r.ok());
  // An empty error inside a failed Result would read as success to a caller that passes error()
  // on, so a real one has to take its place.
  EXPECT_TRUE(r.error());
}
#endif

}  // namespace
}  // namespace tw
