/*
 * Checks which errors count as being offline, how the offline call limit is read from the runner's
 * environment, and that the two ways of writing a status as JSON agree. The JSON tests fill a
 * statusOutput, write it once through ToJSON and cli::WriteJSON and once through its own
 * WriteJSON, and compare the two strings, so they hold no expected text of their own. The last
 * test hands the streaming writer a stream that has already failed and expects an error value
 * back.
 */
#include "workspace/status.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/output.h"

namespace tw::workspace {
namespace {

// Deadline and unavailable errors count as offline; a cancel in either form, a refusal and a plain
// error do not. Two rows wrap the error, so the check has to see through added context.
TEST(StatusTest, OfflineErrors) {
  struct Case {
    std::string name;
    Err err;
    bool offline;
  };
  const std::vector<Case> cases = {
      {"none", Err(), false},
      {"context deadline", Wrap(DeadlineExceeded(), "reading"), true},
      {"DeadlineExceeded", Err(StatusError(StatusCode::DeadlineExceeded, "slow")), true},
      {"Unavailable, wrapped", Wrap(Err(StatusError(StatusCode::Unavailable, "down")), "GetStack"), true},
      {"cancelled", Err(Canceled()), false},
      {"Cancelled status", Err(StatusError(StatusCode::Canceled, "stop")), false},
      {"PermissionDenied", Err(StatusError(StatusCode::PermissionDenied, "no")), false},
      {"plain", MakeError("boom"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOfflineError(c.err), c.offline) << c.name;
}

TEST(StatusTest, OfflineLimitSetting) {
  std::map<std::string, std::string> env;
  cli::Runner r;
  r.Env = env;
  EXPECT_EQ(offlineCallLimit(r), std::chrono::seconds(5));
  r.Env = std::map<std::string, std::string>{{"TW_OFFLINE_LIMIT", "250ms"}};
  EXPECT_EQ(offlineCallLimit(r), std::chrono::milliseconds(250));
  // Text that is no duration, a negative duration and zero all give the same five seconds as an
  // unset variable.
  for (const char* bad : {"soon", "-1s", "0"}) {
    r.Env = std::map<std::string, std::string>{{"TW_OFFLINE_LIMIT", bad}};
    EXPECT_EQ(offlineCallLimit(r), std::chrono::seconds(5)) << bad;
  }
}

// The streamed form is the bytes of the tree form, whatever the record holds.
TEST(StatusTest, StreamedJSONIsTheTreeForm) {
  // One path holds a quote, a backslash, a tab, a control byte and a newline, so both writers must
  // escape them alike.
  diffutil::pathChange odd{"/acme/we\"ird\\name\t\x01\n", "added", "", 3, 0, true, false, 0, 0};
  // The path mixes a two-byte character, the line separator U+2028, the HTML characters and a byte
  // that is not valid UTF-8, all places where two JSON writers can easily differ.
  diffutil::pathChange utf{"/acme/caf\xc3\xa9/\xe2\x80\xa8<&>\xff.txt", "modified", "", 1, 2, true, false, 0, 0};
  diffutil::pathChange renamed{"/acme/new", "renamed", "/acme/old \"q\"", 0, 0, false, false, 0, 0};
  diffutil::pathChange binary{"/acme/b.bin", "added", "", 0, 0, false, true, 0, 0};
  diffutil::pathChange mode{"/acme/run.sh", "modified", "", 0, 0, true, false, 0100644, 0100755};
  diffutil::pathChange deleted{"/acme/gone", "deleted", "", 0, 7, true, false, 0, 0};

  statusOutput full;
  full.Workspace = "acme:app";
  full.ChangedPaths = {odd.Path, utf.Path, renamed.Path, binary.Path, mode.Path, deleted.Path};
  full.Changes = {odd, utf, renamed, binary, mode, deleted};
  // The totals match the changes above: 3 + 1 lines added, 2 + 7 removed.
  full.LinesAdded = 4;
  full.LinesRemoved = 9;
  full.ConflictPaths = {"/acme/c\"1", "/acme/c2"};
  full.CurrentChangesetID = "cs_1";
  full.CurrentPatchsetID = "ps_1";
  stackOutput stack;
  stack.StackID = "dep_1";
  stack.Status = "open";
  stack.Entries.emplace();
  stack.Entries->push_back({"cs_1", "cs_1", "ps_1", 2, "", "", 0, 0, 0, "active", "draft"});
  full.Stack = stack;
  full.Offline = true;
  full.LocalOnly = "refused";
  full.Operation = operationSeen{"interrupted", "tw sync", 42, "a \"reason\"\n"};
  overlapWarningOutput warning;
  warning.Kind = "intent";
  warning.ID = "in_1";
  warning.MatchedPaths = {"/acme/a", "/acme/b"};
  warning.Summary = "someone works here";
  full.OverlapWarnings = {warning, warning};

  statusOutput clean;
  clean.Workspace = "acme:app";
  statusOutput one;
  one.Workspace = "a:b";
  one.ChangedPaths = {"/x"};
  one.Changes = {odd};
  // This copy keeps an entry list that is present but empty, while noEntries below has no list at
  // all; the writers must agree on both.
  statusOutput emptyStack = full;
  emptyStack.Stack->Entries->clear();
  emptyStack.Operation = operationSeen{"running", "", 0, ""};
  statusOutput noEntries = full;
  noEntries.Stack->Entries.reset();

  struct Case {
    std::string name;
    statusOutput out;
  };
  const std::vector<Case> cases = {
      {"empty", statusOutput{}},
      {"clean", clean},
      {"every member", full},
      {"empty tree, running operation", emptyStack},
      {"tree without entries", noEntries},
      {"one change, nothing else", one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream tree, streamed;
    ASSERT_FALSE(cli::WriteJSON(tree, c.out.ToJSON()));
    ASSERT_FALSE(c.out.WriteJSON(streamed));
    EXPECT_EQ(tree.str(), streamed.str());
  }
}

// Past the writer's buffer: written out in pieces, the same bytes.
TEST(StatusTest, StreamedJSONOfManyChanges) {
  statusOutput out;
  out.Workspace = "acme:app";
  for (int i = 0; i < 5000; i++) {
    std::string path = "/acme/new/n" + std::to_string(i % 20) + "/a" + std::to_string(i) + ".txt";
    out.ChangedPaths.push_back(path);
    out.Changes.push_back({path, "added", "", i, 0, true, false, 0, 0});
    out.LinesAdded += i;
  }
  std::ostringstream tree, streamed;
  ASSERT_FALSE(cli::WriteJSON(tree, out.ToJSON()));
  ASSERT_FALSE(out.WriteJSON(streamed));
  // Without this size the output might fit in a few flushes and the comparison would prove little
  // about writing in pieces.
  ASSERT_GT(streamed.str().size(), 4 * JSONStreamWriter::kFlushBytes);
  EXPECT_EQ(tree.str(), streamed.str());
}

// A failed standard output is the command's error.
TEST(StatusTest, StreamedJSONReportsAFailedWrite) {
  std::ostringstream closed;
  // Setting badbit makes every write to the stream fail without needing a real closed file.
  closed.setstate(std::ios::badbit);
  statusOutput out;
  out.Workspace = "acme:app";
  EXPECT_EQ(out.WriteJSON(closed).Text(), "write error");
}

}  // namespace
}  // namespace tw::workspace
