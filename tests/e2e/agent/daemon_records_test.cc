// The daemon's own records and folders against what others put in their
// place: a second daemon in the folder, links and pipes planted where the
// daemon keeps its records or moves and deletes conversations, a record
// lost from disk, and a folder with no room left.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/record_seal.h"
#include "base/repo_code.h"
#include "conversation_e2e.h"

namespace tw::e2e {
namespace {

class DaemonRecordsE2E : public ConversationE2E {
 protected:
  // A conversation with one turn done and everything acknowledged.
  void Converse(const std::string& conv) {
    StartConversation(conv);
    ASSERT_TRUE(WaitStarted(conv)) << Describe();
    UserMessage(conv, "first", 1);
    ASSERT_TRUE(WaitEvent(conv, "turn_complete", "")) << Describe();
    ASSERT_TRUE(AgentProcess::waitFor([&] { return RecordFiles(conv).empty(); }, seconds(20))) << Describe();
  }
  std::vector<std::string> RecordFiles(const std::string& conv) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir_ / ".tw-agent/outbox" / conv, ec); !ec && it != fs::directory_iterator();
         ++it) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // "<type> <text>" of each stored event, in order.
  std::vector<std::string> Stored(const std::string& conv) {
    std::vector<std::string> out;
    Json events = Control("agent.events", {{"conversation_id", conv}});
    for (const auto& ev : events["events"]) {
      out.push_back(ev.value("type", "") + " " + ev.value("text", ""));
    }
    return out;
  }
  std::vector<std::string> Notes(const std::string& conv) {
    std::vector<std::string> out;
    Json events = Control("agent.events", {{"conversation_id", conv}});
    for (const auto& n : events["notes"]) out.push_back(n);
    return out;
  }
  static std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// One daemon per folder: a second start is refused by name while the first
// runs, and the folder is free again once the first is killed.
TEST_F(DaemonRecordsE2E, ASecondDaemonInTheFolderIsRefused) {
  StartDaemon();
  // Nothing removable in the folder holds the lock.
  for (const auto& e : fs::directory_iterator(dir_ / ".tw-agent")) {
    if (!e.is_directory()) fs::remove(e.path());
  }
  RunResult r = Tw({"--json", "agent", "start", "--name", "other"}, {.cwd = dir_});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  std::string err = r.err;
  if (size_t at = err.find("\n{"); err.rfind('{', 0) != 0 && at != std::string::npos) err = err.substr(at + 1);
  Json doc = Json::parse(err, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.Describe();
  EXPECT_EQ(doc["error"]["code"], "agent_already_running") << r.Describe();
  EXPECT_EQ(doc["error"]["message"], "another agent daemon runs in " + dir_.string()) << r.Describe();
  EXPECT_EQ(Control("agent.daemons").size(), 1u);
  agent_->Stop(SIGKILL);
  StartDaemon();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A link put in place of `conversations`, `.archived` or `run-homes` after
// the start: a close archives or deletes nothing through it, changes no
// mode of what it names, and says why (the daemon stops for a
// conversations folder that is no longer its own); a conversation started
// then is refused its run home, and that is logged too.
TEST_F(DaemonRecordsE2E, LinksPutInPlaceOfItsFoldersAfterTheStartAreNotFollowed) {
  struct Case {
    std::string linked;  // the folder replaced by a link to the store
    bool del;
    std::string logged;
    bool stops = false;
  };
  const std::string moved = " was moved or replaced while the daemon ran";
  const std::vector<Case> cases = {
      {"conversations/.archived", false, "conversations/.archived is a symbolic link"},
      {"conversations", true, "conversations" + moved, true},
      {"conversations", false, "conversations" + moved, true},
      {"run-homes", true, "run-homes is a symbolic link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string conv = "l" + std::to_string(++n);
    SCOPED_TRACE(conv + " " + c.linked);
    fs::path store = MakeDir("store-" + conv);
    fs::create_directories(store / conv / "x");
    WriteFile(store / conv / "x" / "f", "keep\n");
    fs::permissions(store, fs::perms(0755));
    auto before = Listing(store);
    StartDaemon();
    Converse(conv);
    if (c.linked == "conversations") {
      fs::rename(dir_ / "conversations", dir_ / ("moved-" + conv));
    } else {
      fs::create_directories(dir_ / c.linked);
      fs::remove_all(dir_ / c.linked);
    }
    fs::create_directory_symlink(store, dir_ / c.linked);
    if (c.linked == "run-homes") {
      const std::string later = conv + "-later";
      StartConversation(later);
      UserMessage(later, "hello", 1);
      EXPECT_TRUE(WaitEvent(later, "error", "run-homes is a symbolic link")) << Describe();
      EXPECT_TRUE(agent_->WaitErr("agent refused its folder: " + (dir_ / "run-homes").string() +
                                  " is a symbolic link\n", seconds(20)))
          << Describe();
    }
    Send({{"close", {{"conversation_id", conv}, {"delete_workspace", c.del}}}});
    EXPECT_TRUE(agent_->WaitErr(c.logged, seconds(20))) << Describe();
    EXPECT_EQ(Listing(store), before);
    EXPECT_EQ(ReadFile(store / conv / "x" / "f"), "keep\n");
    EXPECT_EQ(fs::status(store).permissions() & fs::perms::all, fs::perms(0755));
    if (c.stops) {
      EXPECT_NE(agent_->Stop(SIGTERM), 0) << Describe();
    } else {
      EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
    }
    fs::remove(dir_ / c.linked);
    if (c.linked == "conversations") fs::rename(dir_ / ("moved-" + conv), dir_ / "conversations");
  }
}

// A link in place of a folder of records under .tw-agent at the start: the
// start is refused by name, and nothing it names is read, removed or
// written.
TEST_F(DaemonRecordsE2E, LinksInPlaceOfItsRecordFoldersAtTheStartAreRefused) {
  for (std::string linked : {"check-runs", "conversations"}) {
    SCOPED_TRACE(linked);
    fs::path store = MakeDir("store-" + linked);
    WriteFile(store / "notes.txt", "precious\n");
    WriteFile(store / "c1.json", R"({"conversation_id":"c1"})");
    fs::create_directories(dir_ / ".tw-agent");
    fs::create_directory_symlink(store, dir_ / ".tw-agent" / linked);
    auto before = Listing(store);
    RunResult r = Tw({"--json", "agent", "start", "--name", "linked"}, {.cwd = dir_});
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("unsafe_agent_folder"), std::string::npos) << r.Describe();
    EXPECT_NE(r.err.find(".tw-agent/" + linked + " is a symbolic link"), std::string::npos) << r.Describe();
    EXPECT_EQ(Listing(store), before);
    EXPECT_EQ(ReadFile(store / "notes.txt"), "precious\n");
    fs::remove(dir_ / ".tw-agent" / linked);
  }
}

// An open turn whose record names a live process as its owner: the start
// holds the folder's lock, so the daemon that wrote it has stopped, and
// the turn is reported as such.
TEST_F(DaemonRecordsE2E, AnOpenTurnNamingALiveOwnerIsStillReported) {
  StartDaemon();
  StartConversation("f1");
  ASSERT_TRUE(WaitStarted("f1")) << Describe();
  UserMessage("f1", "@sleep 60", 1);
  fs::path rec = dir_ / ".tw-agent/open-turns/f1.json";
  ASSERT_TRUE(AgentProcess::waitFor([&] { return fs::exists(rec); }, seconds(30))) << Describe();
  agent_->Stop(SIGKILL);
  // This test's own process: alive, with its real start time.
  std::string stat = ReadFile("/proc/self/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  Json doc = Json::parse(ReadFile(rec));
  doc["owner_pid"] = static_cast<int64_t>(::getpid());
  doc["owner_start"] = std::stoull(field);
  // Sealed again with the daemon's key, as the daemon would have.
  WriteFile(rec, SealRecord(doc, ReadFile(fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) / "record-key"), "f1.json").dump());
  StartDaemon();
  ASSERT_TRUE(WaitEvent("f1", "error", "the daemon stopped")) << Describe();
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// The daemon's .tw-agent renamed away, or replaced by another folder, while
// it runs: a second daemon could lock the folder now at the path, and both
// would act on one workspace. The daemon stops with the reason, naming the
// folder, before it acts on a record, and leaves the path to the next start;
// the message that found the folder gone is refused on the live stream.
TEST_F(DaemonRecordsE2E, AnAgentFolderMovedAwayStopsTheDaemon) {
  struct Case {
    std::string conv, folder;
    bool replaced;  // else renamed away
  };
  // The conversations folder holds the workspaces the daemon moves and
  // deletes: moved away, it is treated the same.
  const std::vector<Case> cases = {
      {"m1", ".tw-agent", false},
      {"m2", ".tw-agent", true},
      {"m3", "conversations", false},
      {"m4", "conversations", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conv + " " + c.folder + (c.replaced ? " replaced" : " renamed away"));
    dir_ = MakeDir("daemon-" + c.conv);
    StartDaemon();
    Converse(c.conv);
    fs::rename(dir_ / c.folder, dir_ / "moved-away");
    if (c.replaced) fs::create_directory(dir_ / c.folder);
    UserMessage(c.conv, "second", 2);
    const std::string why =
        "agent folder " + (dir_ / c.folder).string() + " was moved or replaced while the daemon ran";
    ASSERT_TRUE(agent_->WaitErr(why, seconds(30))) << Describe();
    // Said when the stop begins; the hint comes once it has ended, after
    // what was under way was answered.
    ASSERT_TRUE(agent_->WaitErr("\nhint: Another daemon could have taken the folder", seconds(30))) << Describe();
    // Stopped of itself, with the error: a signal now finds it gone.
    EXPECT_NE(agent_->Stop(SIGTERM), 0) << Describe();
    EXPECT_FALSE(HasEvent(c.conv, "message", "echo: second")) << Describe();
    // The message was answered before the stop: its turn could not be
    // recorded, and no start after would know of it.
    EXPECT_TRUE(HasEvent(c.conv, "error", "the daemon could not record the turn: " + why)) << Describe();
    // Put back, the folder serves the next start, its records whole.
    fs::remove_all(dir_ / c.folder);
    fs::rename(dir_ / "moved-away", dir_ / c.folder);
    StartDaemon();
    UserMessage(c.conv, "third", 3);
    EXPECT_TRUE(WaitEvent(c.conv, "message", "echo: third")) << Describe();
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
}

// What is no record of the daemon's, planted where it keeps them (a link
// for the outbox of a conversation or for an open turn, a named pipe, a
// device): removed unread at the next start, which neither hangs nor
// follows it, and no turn is reported for it.
TEST_F(DaemonRecordsE2E, PlantedRecordsAreRemovedUnread) {
  fs::path store = MakeDir("store");
  WriteFile(store / "00000000000000000009.event", "not an event\n");
  WriteFile(store / "turn.json", R"({"conversation_id":"c1","owner_pid":1,"owner_start":1,"from_seq":0})");
  auto before = Listing(store);
  struct Case {
    std::string name;
    std::string outbox;  // what the conversation's outbox is: "link" or ""
    std::string openTurn;  // "link", "fifo", "zero" (a link to /dev/zero), "device"
  };
  const std::vector<Case> cases = {
      {"outbox link", "link", ""},
      {"open turn link", "", "link"},
      {"open turn fifo", "", "fifo"},
      {"open turn /dev/zero", "", "zero"},
      {"open turn device", "link", "device"},
  };
  StartDaemon();
  Converse("c1");
  int turns = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
    fs::path outbox = dir_ / ".tw-agent/outbox/c1";
    fs::path turn = dir_ / ".tw-agent/open-turns/c1.json";
    fs::create_directories(turn.parent_path());
    fs::remove_all(outbox);
    if (c.outbox == "link") fs::create_directory_symlink(store, outbox);
    if (c.openTurn == "link") fs::create_symlink(store / "turn.json", turn);
    if (c.openTurn == "fifo") {
      ASSERT_EQ(::mkfifo(turn.c_str(), 0600), 0) << std::strerror(errno);
    }
    if (c.openTurn == "zero") fs::create_symlink("/dev/zero", turn);
    if (c.openTurn == "device" && ::mknod(turn.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
      fs::create_symlink("/dev/zero", turn);  // no device can be made here
    }
    StartDaemon();
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(turn, ec))) << Describe();
    if (c.outbox == "link") {
      EXPECT_FALSE(fs::is_symlink(outbox, ec)) << Describe();
    }
    EXPECT_EQ(Listing(store), before);
    // The conversation goes on, and no turn was reported.
    UserMessage("c1", "next", ++turns);
    ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents("c1", "turn_complete") == turns; }, seconds(30)))
        << Describe();
    EXPECT_FALSE(HasEvent("c1", "error", "")) << Describe();
  }
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// An event record lost from disk (removed by someone, or never written)
// while the server had not stored it: its number is said lost in its
// place, and every later event is stored and acknowledged, in order.
TEST_F(DaemonRecordsE2E, ARecordLostFromTheOutboxHoldsNothingBack) {
  StartDaemon();
  Converse("c1");
  Control("agent.behaviour", {{"stop_reading_ms", 60000}});
  ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
  UserMessage("c1", "reply-A ; reply-B", 2);
  // The turn ended here: its events are on disk, its open record gone.
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return RecordFiles("c1").size() == 3 && !fs::exists(dir_ / ".tw-agent/open-turns/c1.json"); },
      seconds(30)))
      << Describe() << testing::PrintToString(RecordFiles("c1"));
  agent_->Stop(SIGKILL);
  fs::remove(dir_ / ".tw-agent/outbox/c1" / RecordFiles("c1").front());
  Control("agent.behaviour", {{"stop_reading_ms", 0}});
  StartDaemon();
  UserMessage("c1", "third", 3);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return HasEvent("c1", "message", "third") &&
                                                 CountEvents("c1", "turn_complete") == 3; },
                                    seconds(30)))
      << Describe();
  EXPECT_EQ(Stored("c1"), (std::vector<std::string>{
                              "message echo: first", "turn_complete ",
                              "error an event of this conversation was lost before the server had it",
                              "message echo: reply-B", "turn_complete ", "message echo: third", "turn_complete "}))
      << Describe();
  EXPECT_TRUE(Notes("c1").empty()) << testing::PrintToString(Notes("c1"));
  EXPECT_TRUE(AgentProcess::waitFor([&] { return RecordFiles("c1").empty(); }, seconds(20))) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A burst beyond the outbox's bound while the server cannot take it: the
// oldest events are dropped, and their numbers are said lost when the
// outbox is next sent, with no restart. The server stores every number in
// order, acknowledges everything, and the conversation goes on.
TEST_F(DaemonRecordsE2E, AnOutboxOverflowIsSaidLostLive) {
  constexpr int kItems = 15000;
  StartDaemon();
  Converse("c1");  // events 1-2
  Control("agent.behaviour", {{"stop_reading_ms", 600000}});
  ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
  UserMessage("c1", "@items " + std::to_string(kItems), 2);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return fs::exists(dir_ / ".tw-agent/open-turns/c1.json"); }, seconds(30)))
      << Describe();
  // The stream goes, and no new one is let in until the burst is over.
  Control("fault", {{"method", "AgentService/Connect"}, {"code", "UNAVAILABLE"}, {"times", -1}});
  Control("agent.behaviour", {{"stop_reading_ms", 0}});
  Control("agent.end_stream", {{"daemon_id", id_}, {"code", "UNAVAILABLE"}, {"message", "x"}});
  ASSERT_TRUE(agent_->WaitErr("agent outbound buffer overflow for c1", seconds(60))) << Describe();
  ASSERT_TRUE(AgentProcess::waitFor([&] { return !fs::exists(dir_ / ".tw-agent/open-turns/c1.json"); }, seconds(60)))
      << Describe();
  Control("clear_faults");
  // Items 1..kItems and the turn's end follow the first turn's two events.
  const int64_t last = 2 + kItems + 1;
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return Control("agent.events", {{"conversation_id", "c1"}, {"count_only", true}})["acked"] == last; },
      seconds(120)))
      << agent_->Describe();
  Json got = Control("agent.events", {{"conversation_id", "c1"}});
  EXPECT_EQ(got["contiguous"], last);
  EXPECT_TRUE(got["notes"].empty()) << got["notes"].dump();
  ASSERT_EQ(got["events"].size(), static_cast<size_t>(last));
  // Numbered without a gap: the lost ones first, then the items kept, in
  // order, then the turn's end.
  int64_t lost = 0, item = 0;
  for (int64_t i = 0; i < last; ++i) {
    const Json& ev = got["events"][i];
    // 64-bit numbers come as strings in the message's JSON form.
    ASSERT_EQ(ev.value("client_seq", std::string()), std::to_string(i + 1)) << ev.dump();
    if (i < 2) continue;
    std::string type = ev.value("type", ""), text = ev.value("text", "");
    if (type == "error") {
      ASSERT_EQ(text, "an event of this conversation was lost before the server had it") << i;
      ASSERT_EQ(item, 0) << "lost after kept items at " << i;
      ++lost;
    } else if (type == "message") {
      int64_t n = std::stoll(text.substr(text.find(' ') + 1));
      ASSERT_EQ(n, i - 1) << text;
      item = n;
    } else {
      ASSERT_EQ(type, "turn_complete") << i;
      ASSERT_EQ(i + 1, last);
    }
  }
  EXPECT_GT(lost, 0);
  EXPECT_EQ(item, kItems);
  EXPECT_TRUE(AgentProcess::waitFor([&] { return RecordFiles("c1").empty(); }, seconds(30))) << agent_->Describe();
  UserMessage("c1", "third", 3);
  ASSERT_TRUE(WaitEvent("c1", "message", "echo: third")) << agent_->Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << agent_->Describe();
}

// An outbox event rewritten on disk, or moved to another number, and an
// open-turn record the daemon did not write: each is refused, logged and
// removed at the next start. The rewritten event is said lost in its place
// (nothing of it reaches the server), and the planted open turn reports no
// turn.
TEST_F(DaemonRecordsE2E, ForgedOrRewrittenTurnRecordsAreRefusedAndLogged) {
  StartDaemon();
  Converse("c1");
  Control("agent.behaviour", {{"stop_reading_ms", 60000}});
  ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
  UserMessage("c1", "reply-A ; reply-B", 2);
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return RecordFiles("c1").size() == 3 && !fs::exists(dir_ / ".tw-agent/open-turns/c1.json"); },
      seconds(30)))
      << Describe() << testing::PrintToString(RecordFiles("c1"));
  agent_->Stop(SIGKILL);
  const fs::path outbox = dir_ / ".tw-agent/outbox/c1";
  auto files = RecordFiles("c1");
  // The first event's text changed in place, its seal kept.
  std::string first = ReadFile(outbox / files[0]);
  size_t at = first.find("reply-A");
  ASSERT_NE(at, std::string::npos);
  first.replace(at, 7, "forged!");
  WriteFile(outbox / files[0], first);
  // A copy of the second event under a number of its own, far above.
  const std::string moved = "00000000000000000099.event";
  WriteFile(outbox / moved, ReadFile(outbox / files[1]));
  // An open turn whose events are not there: the daemon, had it written
  // it, would report the turn as stopped.
  WriteFile(dir_ / ".tw-agent/open-turns/c1.json",
            R"({"conversation_id":"c1","owner_pid":1,"owner_start":1,"from_seq":50})");
  Control("agent.behaviour", {{"stop_reading_ms", 0}});
  StartDaemon();
  for (const std::string& line :
       {"agent refused its record of an event of conversation c1: record c1/" + files[0] +
            " is not one this program wrote: its seal does not match\n",
        "agent refused its record of an event of conversation c1: record c1/" + moved +
            " is not one this program wrote: its seal does not match\n",
        std::string("agent refused its open-turn record of conversation c1: record c1.json is not one this program "
                    "wrote: it has no seal\n")}) {
    EXPECT_TRUE(agent_->WaitErr(line)) << line << Describe();
  }
  EXPECT_FALSE(fs::exists(dir_ / ".tw-agent/open-turns/c1.json"));
  UserMessage("c1", "third", 3);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return HasEvent("c1", "message", "third") &&
                                                 CountEvents("c1", "turn_complete") == 3; },
                                    seconds(30)))
      << Describe();
  EXPECT_EQ(Stored("c1"), (std::vector<std::string>{
                              "message echo: first", "turn_complete ",
                              "error an event of this conversation was lost before the server had it",
                              "message echo: reply-B", "turn_complete ", "message echo: third", "turn_complete "}))
      << Describe();
  EXPECT_FALSE(HasEvent("c1", "error", "the daemon stopped")) << Describe();
  EXPECT_TRUE(AgentProcess::waitFor([&] { return RecordFiles("c1").empty(); }, seconds(20))) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A tw from before kept its open-turn and outbox records unsealed while
// its folder already had a key: the first start of this one adopts them
// once (also when killed half-way), and every pending event reaches the
// server, the open turn reported as stopped. Records made unsealed after
// that are refused.
TEST_F(DaemonRecordsE2E, AnUpgradeFromUnsealedTurnRecordsKeepsEveryPendingEvent) {
  StartDaemon();
  Converse("c1");
  Control("agent.behaviour", {{"stop_reading_ms", 60000}});
  ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
  UserMessage("c1", "reply-A ; reply-B ; @sleep 60", 2);
  const fs::path outbox = dir_ / ".tw-agent/outbox/c1";
  const fs::path turn = dir_ / ".tw-agent/open-turns/c1.json";
  ASSERT_TRUE(AgentProcess::waitFor([&] { return RecordFiles("c1").size() == 2 && fs::exists(turn); }, seconds(30)))
      << Describe() << testing::PrintToString(RecordFiles("c1"));
  agent_->Stop(SIGKILL);
  // As the earlier tw wrote them: the event's bytes alone, the open turn's
  // JSON without a seal, and no list of the sealed folders.
  auto unseal = [&] {
    for (const auto& name : RecordFiles("c1")) {
      std::string rec = ReadFile(outbox / name);
      ASSERT_TRUE(rec.starts_with(kByteSealPrefix)) << name;
      WriteFile(outbox / name, rec.substr(kByteSealPrefix.size() + 64));
    }
    Json doc = Json::parse(ReadFile(turn));
    ASSERT_TRUE(doc.contains("seal"));
    doc.erase("seal");
    WriteFile(turn, doc.dump());
  };
  auto sealed = RecordFiles("c1");
  std::vector<std::string> kept;
  for (const auto& name : sealed) kept.push_back(ReadFile(outbox / name));
  std::string keptTurn = ReadFile(turn);
  unseal();
  fs::remove(fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) / "record-key-folders");
  Control("agent.behaviour", {{"stop_reading_ms", 0}});
  // Killed in the middle of the adoption (the open turn and one event
  // sealed, the other event not yet): the next start finishes it.
  SetEnv("TW_TEST_PAUSE_AT", "record-adopted:2");
  agent_ = StartAgent({"agent", "start", "--name", "conv-box"}, {.cwd = dir_});
  ASSERT_TRUE(agent_->WaitErr("tw-test-pause: record-adopted 2\n")) << Describe();
  agent_->Stop(SIGKILL);
  UnsetEnv("TW_TEST_PAUSE_AT");
  EXPECT_FALSE(fs::exists(fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) / "record-key-folders"));
  StartDaemon();
  ASSERT_TRUE(WaitEvent("c1", "error", "the daemon stopped")) << Describe();
  ASSERT_TRUE(AgentProcess::waitFor([&] { return RecordFiles("c1").empty(); }, seconds(20))) << Describe();
  EXPECT_EQ(Stored("c1"), (std::vector<std::string>{"message echo: first", "turn_complete ", "message echo: reply-A",
                                                    "message echo: reply-B", "error the daemon stopped"}))
      << Describe();
  EXPECT_EQ(agent_->Err().find("refused"), std::string::npos) << Describe();
  EXPECT_EQ(ReadFile(fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) / "record-key-folders"),
            "check-runs\nconversations\nopen-turns\noutbox\n");
  agent_->Stop(SIGKILL);

  // Once adopted, an unsealed record is one the daemon did not write.
  fs::create_directories(outbox);
  for (size_t i = 0; i < sealed.size(); ++i) WriteFile(outbox / sealed[i], kept[i]);
  WriteFile(turn, keptTurn);
  unseal();
  StartDaemon();
  EXPECT_TRUE(agent_->WaitErr("agent refused its open-turn record of conversation c1: record c1.json is not one this "
                              "program wrote: it has no seal\n"))
      << Describe();
  EXPECT_TRUE(agent_->WaitErr("agent refused its record of an event of conversation c1: record c1/" + sealed[0] +
                              " is not one this program wrote: it has no seal\n"))
      << Describe();
  EXPECT_EQ(CountEvents("c1", "error"), 1) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// No room left in .tw-agent: a turn the daemon cannot record is not run
// but refused with the reason, so that nothing is lost unsaid should the
// daemon then stop; with room again the conversation goes on. Filled for
// real on a small tmpfs where one can be mounted, and everywhere through
// the write hook that takes the folder for full while a marker is in it.
TEST_F(DaemonRecordsE2E, ATurnThatCannotBeRecordedIsRefusedWithTheReason) {
  for (bool tmpfs : {false, true}) {
    SCOPED_TRACE(tmpfs ? "tmpfs" : "injected");
    dir_ = MakeDir(tmpfs ? "daemon-tmpfs" : "daemon-injected");
    fs::path agentDir = dir_ / ".tw-agent";
    fs::create_directories(agentDir);
    fs::permissions(agentDir, fs::perms::owner_all);
    if (tmpfs && ::mount("tmpfs", agentDir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      std::cout << "the tmpfs row is left out: cannot mount a tmpfs here: " << std::strerror(errno) << "\n";
      continue;
    }
    // A conversation of its own per row: the server keeps the first's.
    const std::string conv = tmpfs ? "t1" : "c1";
    struct unmount {
      fs::path d;
      bool on;
      ~unmount() {
        if (on) ::umount2(d.c_str(), MNT_DETACH);
      }
    } unmounter{agentDir, tmpfs};
    SetEnv("TW_TEST_FULL_DISK", tmpfs ? "" : (agentDir / "filler").string());
    StartDaemon();
    Converse(conv);
    {
      std::ofstream fill(agentDir / "filler", std::ios::binary);
      std::string k(4096, 'f');
      if (tmpfs) {
        while (fill.write(k.data(), k.size())) fill.flush();
      } else {
        fill.write(k.data(), k.size());
      }
    }
    UserMessage(conv, "@say unseen", 2);
    ASSERT_TRUE(WaitEvent(conv, "error", "the daemon could not record the turn: ")) << Describe();
    EXPECT_TRUE(HasEvent(conv, "error", "no space left on device")) << Describe();
    // Named by the record's path, not the descriptor it was written through.
    EXPECT_TRUE(HasEvent(conv, "error", (agentDir / "open-turns" / (conv + ".json")).string())) << Describe();
    EXPECT_FALSE(HasEvent(conv, "message", "unseen")) << Describe();
    agent_->Stop(SIGKILL);
    fs::remove(agentDir / "filler");
    StartDaemon();
    UserMessage(conv, "after", 3);
    ASSERT_TRUE(WaitEvent(conv, "message", "after")) << Describe();
    ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(conv, "turn_complete") == 2; }, seconds(30)))
        << Describe();
    EXPECT_EQ(CountEvents(conv, "error"), 1) << Describe();
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
}

// No room for a conversation's event records: each failure is not logged
// again (a full disk fails every event), the record is named by its own
// path, and records written again are said once.
TEST_F(DaemonRecordsE2E, EventRecordsThatCannotBeWrittenAreLoggedOncePerRunByTheirPath) {
  const std::string conv = "o1";
  StartDaemon();
  Converse(conv);
  fs::path outbox = dir_ / ".tw-agent/outbox" / conv;
  // Full for this conversation's records only: its turns still run.
  SetEnv("TW_TEST_FULL_DISK", (outbox / "filler").string());
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  StartDaemon();
  WriteFile(outbox / "filler", "full\n");
  UserMessage(conv, "one ; two ; three", 2);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(conv, "turn_complete") == 2; }, seconds(30)))
      << Describe();
  std::string err = agent_->Err();
  const std::string failed = "agent event record write failed for " + conv + ": write " + outbox.string() + "/";
  EXPECT_NE(err.find(failed), std::string::npos) << err;
  EXPECT_EQ(err.find(failed), err.rfind(failed)) << err;
  EXPECT_NE(err.find("no space left on device"), std::string::npos) << err;
  EXPECT_EQ(err.find("/proc/self/fd/"), std::string::npos) << err;
  fs::remove(outbox / "filler");
  UserMessage(conv, "four", 3);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(conv, "turn_complete") == 3; }, seconds(30)))
      << Describe();
  EXPECT_TRUE(agent_->WaitErr("agent event records of " + conv + " are written again\n")) << Describe();
  SetEnv("TW_TEST_FULL_DISK", "");
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// No room left and the server not reading: the refusal of a turn the
// daemon cannot record is held in memory only, and the daemon is stopped
// before the server has it. The turn's record went into the room reserved
// for it while there was some, so the next start reports the turn as
// stopped: nothing is lost unsaid.
TEST_F(DaemonRecordsE2E, ARefusedTurnOutlivesTheDaemonOnAFullDisk) {
  int n = 0;
  for (bool tmpfs : {false, true}) {
    for (int sig : {SIGKILL, SIGTERM}) {
      const std::string conv = (tmpfs ? "t" : "c") + std::to_string(++n);
      SCOPED_TRACE(conv + (tmpfs ? " tmpfs" : " injected") + (sig == SIGKILL ? " SIGKILL" : " SIGTERM"));
      dir_ = MakeDir("full-" + conv);
      fs::path agentDir = dir_ / ".tw-agent";
      fs::create_directories(agentDir);
      fs::permissions(agentDir, fs::perms::owner_all);
      if (tmpfs && ::mount("tmpfs", agentDir.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
        std::cout << "the tmpfs row is left out: cannot mount a tmpfs here: " << std::strerror(errno) << "\n";
        continue;
      }
      struct unmount {
        fs::path d;
        bool on;
        ~unmount() {
          if (on) ::umount2(d.c_str(), MNT_DETACH);
        }
      } unmounter{agentDir, tmpfs};
      SetEnv("TW_TEST_FULL_DISK", tmpfs ? "" : (agentDir / "filler").string());
      Control("agent.behaviour", {{"stop_reading_ms", 0}});
      StartDaemon();
      Converse(conv);
      EXPECT_TRUE(fs::is_regular_file(agentDir / "open-turns" / (conv + ".slot"))) << Describe();
      Control("agent.behaviour", {{"stop_reading_ms", 60000}});
      ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
      {
        std::ofstream fill(agentDir / "filler", std::ios::binary);
        std::string k(4096, 'f');
        if (tmpfs) {
          while (fill.write(k.data(), k.size())) fill.flush();
        } else {
          fill.write(k.data(), k.size());
        }
      }
      UserMessage(conv, "@say unseen", 2);
      ASSERT_TRUE(agent_->WaitErr("no space left on device; written in the room reserved for it\n")) << Describe();
      // The record is in place before the refusal is made.
      EXPECT_TRUE(fs::is_regular_file(agentDir / "open-turns" / (conv + ".json"))) << Describe();
      if (sig == SIGKILL) {
        agent_->Stop(SIGKILL);
      } else {
        agent_->Stop(SIGTERM);
      }
      Control("agent.behaviour", {{"stop_reading_ms", 0}});
      fs::remove(agentDir / "filler");
      StartDaemon();
      UserMessage(conv, "after", 3);
      ASSERT_TRUE(WaitEvent(conv, "message", "after")) << Describe();
      ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(conv, "turn_complete") == 2; }, seconds(30)))
          << Describe();
      // The refused turn ends once, in order, said as stopped (the refusal
      // itself was never on disk), and nothing of it ran.
      std::vector<std::string> want = {"message echo: first", "turn_complete ", "error the daemon stopped",
                                       "message echo: after", "turn_complete "};
      EXPECT_EQ(Stored(conv), want) << Describe();
      EXPECT_FALSE(HasEvent(conv, "message", "unseen")) << Describe();
      // Acknowledged, the record goes; room for the next turn is kept.
      EXPECT_TRUE(AgentProcess::waitFor(
          [&] { return !fs::exists(agentDir / "open-turns" / (conv + ".json")) && RecordFiles(conv).empty(); },
          seconds(20)))
          << Describe();
      EXPECT_TRUE(fs::is_regular_file(agentDir / "open-turns" / (conv + ".slot"))) << Describe();
      EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
    }
  }
}

// Two turns refused in a row on a full disk, the server holding only the
// first refusal when the daemon stops: the refused turn's record names the
// second refusal too, so the next start reports the turn the server lacks,
// and only that one.
TEST_F(DaemonRecordsE2E, TheSecondOfTwoRefusedTurnsIsReportedWhenOnlyTheFirstReachedTheServer) {
  int n = 0;
  for (int sig : {SIGKILL, SIGTERM}) {
    const std::string conv = "r" + std::to_string(++n);
    SCOPED_TRACE(conv + (sig == SIGKILL ? " SIGKILL" : " SIGTERM"));
    dir_ = MakeDir("refused-" + conv);
    fs::path agentDir = dir_ / ".tw-agent";
    SetEnv("TW_TEST_FULL_DISK", (agentDir / "filler").string());
    Control("agent.behaviour", {{"stop_reading_ms", 0}, {"ack", "auto"}});
    StartDaemon();
    Converse(conv);
    // The server stores what it reads but acknowledges nothing: the first
    // refusal reaches it, its record stays.
    Control("agent.behaviour", {{"ack", "off"}});
    WriteFile(agentDir / "filler", "full\n");
    const std::string refusal = "error the daemon could not record the turn: ";
    UserMessage(conv, "@say unseen", 2);
    ASSERT_TRUE(AgentProcess::waitFor([&] { return Stored(conv).size() == 3; }, seconds(30))) << Describe();
    // The second refusal is never read.
    Control("agent.behaviour", {{"stop_reading_ms", 60000}});
    ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
    UserMessage(conv, "@say unseen too", 3);
    const std::string kept = "no space left on device; written in the room reserved for it\n";
    ASSERT_TRUE(AgentProcess::waitFor(
        [&] {
          std::string err = agent_->Err();
          return err.find(kept) != err.rfind(kept);
        },
        seconds(30)))
        << Describe();
    agent_->Stop(sig);
    Control("agent.behaviour", {{"stop_reading_ms", 0}, {"ack", "auto"}});
    fs::remove(agentDir / "filler");
    StartDaemon();
    UserMessage(conv, "after", 4);
    ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(conv, "turn_complete") == 2; }, seconds(30)))
        << Describe();
    auto stored = Stored(conv);
    ASSERT_EQ(stored.size(), 6u) << ::testing::PrintToString(stored) << Describe();
    EXPECT_EQ(stored[2].substr(0, refusal.size()), refusal);
    std::vector<std::string> want = {"message echo: first", "turn_complete ", stored[2], "error the daemon stopped",
                                     "message echo: after", "turn_complete "};
    EXPECT_EQ(stored, want) << Describe();
    EXPECT_FALSE(HasEvent(conv, "message", "unseen")) << Describe();
    EXPECT_TRUE(AgentProcess::waitFor(
        [&] { return !fs::exists(agentDir / "open-turns" / (conv + ".json")) && RecordFiles(conv).empty(); },
        seconds(20)))
        << Describe();
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
  SetEnv("TW_TEST_FULL_DISK", "");
}

// The room for a refused turn is there before the conversation's first
// turn, and whatever stands at its name in its place (a pipe, another name
// of a user's file) is replaced, never written through.
TEST_F(DaemonRecordsE2E, ARefusedFirstTurnOutlivesTheDaemonWhateverStoodAtItsRoom) {
  const fs::path userFile = MakeDir("user") / "important";
  const std::string precious = "precious user data\n";
  struct Case {
    std::string conv;
    std::string plant;  // "", "fifo", "hardlink": at the room's name before the start
  };
  const std::vector<Case> cases = {{"f1", ""}, {"f2", "fifo"}, {"f3", "hardlink"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conv + " " + c.plant);
    WriteFile(userFile, precious);
    dir_ = MakeDir("first-" + c.conv);
    fs::path agentDir = dir_ / ".tw-agent";
    fs::path room = agentDir / "open-turns" / (c.conv + ".slot");
    fs::create_directories(room.parent_path());
    fs::permissions(agentDir, fs::perms::owner_all);
    if (c.plant == "fifo") {
      ASSERT_EQ(::mkfifo(room.c_str(), 0600), 0);
    }
    if (c.plant == "hardlink") fs::create_hard_link(userFile, room);
    SetEnv("TW_TEST_FULL_DISK", (agentDir / "filler").string());
    Control("agent.behaviour", {{"stop_reading_ms", 0}});
    StartDaemon();
    StartConversation(c.conv);
    ASSERT_TRUE(WaitStarted(c.conv)) << Describe();
    ASSERT_TRUE(AgentProcess::waitFor([&] { return fs::is_regular_file(fs::symlink_status(room)); }, seconds(20)))
        << Describe();
    Control("agent.behaviour", {{"stop_reading_ms", 60000}});
    ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
    WriteFile(agentDir / "filler", "full\n");
    UserMessage(c.conv, "@say unseen", 1);
    ASSERT_TRUE(agent_->WaitErr("no space left on device; written in the room reserved for it\n")) << Describe();
    agent_->Stop(SIGKILL);
    Control("agent.behaviour", {{"stop_reading_ms", 0}});
    fs::remove(agentDir / "filler");
    StartDaemon();
    UserMessage(c.conv, "after", 2);
    ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(c.conv, "turn_complete") == 1; }, seconds(30)))
        << Describe();
    std::vector<std::string> want = {"error the daemon stopped", "message echo: after", "turn_complete "};
    EXPECT_EQ(Stored(c.conv), want) << Describe();
    EXPECT_EQ(ReadFile(userFile), precious);
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
}

}  // namespace
}  // namespace tw::e2e
