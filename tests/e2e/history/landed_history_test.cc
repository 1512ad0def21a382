// The road read back as history: commits seeded with their author, message
// and time, then two stacked changesets made and submitted through tw; log,
// show and blame name who made each commit, why and when.
#include <filesystem>

#include "history_e2e.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

// Checks that log, show and blame name the right author and time whichever way a commit arrived.
// One test seeds a commit by bob, lets alice edit the file in a workspace, create two changesets
// and submit them, then reads the result back through each command. The other gives the seed a
// malformed time and expects an error that quotes it.
class LandedHistoryE2E : public HistoryE2E {};

TEST_F(LandedHistoryE2E, SeededAndLandedCommitsCarryAuthorMessageAndTime) {
  Start();
  Err e = server().Seed(Json::parse(R"({
    "users": [{"username": "bob", "token": "tok-bob"}],
    "commits": [{"author": "bob", "created_at": "2025-03-03T09:12:00Z",
                 "message": "Start the app\n\nOne file to begin with.",
                 "files": {"/acme/app/f.txt": {"data": "one\ntwo\nthree\n"}}}]})"));
  ASSERT_FALSE(e) << e.Text();
  // Taken before the submit, which moves the head on to alice's commits; show needs bob's id
  // later.
  std::string seeded = content().Head();

  fs::path ws = MakeDir("ws");
  ASSERT_EQ(Tw({"init", "acme:app", "--quiet"}, In(ws)).exitCode, 0);
  fs::path f = ws / "acme/app/f.txt";
  WriteFile(f, "ONE\ntwo\nthree\n");
  RunResult r = Tw({"create", "-m", "Shout the first line", "--description", "Louder.\nMuch louder."}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  WriteFile(f, "ONE\ntwo\nTHREE\n");
  r = Tw({"create", "-m", "Shout the last line"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = Tw({"submit"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();

  r = Tw({"log", "--json", "--jq", ".commits | map({author, message, created_at, changeset})"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json log = ParseJSON(r.out).value();
  ASSERT_EQ(log.size(), 3u) << r.out;
  EXPECT_EQ(log[0]["author"], "alice");
  EXPECT_EQ(log[0]["message"], "Shout the last line");
  EXPECT_EQ(log[0]["created_at"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(log[1]["author"], "alice");
  // The -m title and the --description text end up as one message, joined by a blank line.
  EXPECT_EQ(log[1]["message"], "Shout the first line\n\nLouder.\nMuch louder.");
  EXPECT_TRUE(log[0].contains("changeset") && log[1].contains("changeset")) << r.out;
  EXPECT_NE(log[0]["changeset"], log[1]["changeset"]);
  EXPECT_EQ(log[2]["author"], "bob");
  EXPECT_EQ(log[2]["message"], "Start the app\n\nOne file to begin with.");
  EXPECT_EQ(log[2]["created_at"], "2025-03-03T09:12:00Z");
  EXPECT_TRUE(log[2]["changeset"].is_null());

  r = Tw({"show", Short(seeded)}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("Author: bob\nDate:   2025-03-03T09:12:00Z\n\n    Start the app\n    \n"
                       "    One file to begin with.\n"),
            std::string::npos)
      << r.out;

  r = Tw({"blame", "acme/app/f.txt"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::vector<std::string> who;
  // Collects the word after each opening parenthesis: for "(alice " it copies the five characters
  // up to the space. The file's own text has no parenthesis, so each hit is an author.
  for (size_t at = 0; (at = r.out.find('(', at)) != std::string::npos; at++) {
    who.push_back(r.out.substr(at + 1, r.out.find(' ', at) - at - 1));
  }
  EXPECT_EQ(who, (std::vector<std::string>{"alice", "bob", "alice"})) << r.out;
}

TEST_F(LandedHistoryE2E, ASeededTimeMustBeRFC3339) {
  Start();
  Err e = server().Seed(Json::parse(R"({"commits": [{"created_at": "March 3rd",
                                                     "files": {"/acme/app/f.txt": {"data": "x"}}}]})"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("created_at \"March 3rd\" is not an RFC 3339 time"), std::string::npos) << e.Text();
  EXPECT_EQ(content().Head(), "");
}

}  // namespace
}  // namespace tw::e2e
