// What a lazy workspace does after damage: a journal line that does not
// decode is refused, losing nothing, until the user cuts it off (and can
// rewind to a checkpoint); a killed mount server's mount is named as not
// served, inside it and in the mount commands, and is served again; a
// damaged manifest, record, checkpoint or local content is named, and
// mended where its content can be had again, the edits kept.
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    out.push_back(text.substr(at, nl - at));
  }
  return out;
}

std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A damaged line at the start or in the middle of the journal: the mount
// is refused with the journal, the line and the kept copy named, and
// nothing changes; mounted with the cut, the lines before it show, every
// local content stays while the copy does, and a rewind brings the rest
// back from a checkpoint.
TEST_F(MountE2E, DamagedJournalIsRefusedUntilTheUserChoosesTheCut) {
  struct Case {
    const char* name;
    size_t line;                     // from 1
    std::vector<std::string> shown;  // files of alice after the cut
  } cases[] = {
      {"first line", 1, {"a.txt", "bin", "link", "src"}},
      {"mid-journal", 3, {"a.txt", "bin", "link", "one.txt", "src"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mnt = mountHome(std::string("m") + std::to_string(c.line));
    fs::path a = fs::path(mnt) / "alice";
    for (const char* f : {"one.txt", "two.txt", "three.txt"}) writeFile(a / f, std::string(f) + "\n");
    ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
    fs::path local = stateOf(mnt) / "local";
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
    auto journal = lines(readFile(local / "index"));
    ASSERT_EQ(journal.size(), 4u) << "the snapshot and one record per file";
    const auto contents = names(local / "files");
    ASSERT_EQ(contents.size(), 3u);
    std::string& bad = journal[c.line - 1];
    bad = c.line == 1 ? bad.replace(bad.find("\"snapshot\":true"), 15, "\"snapshot\":tru") : bad.substr(0, bad.size() - 1);
    const std::string damaged = joined(journal);
    writeFile(local / "index", damaged);

    for (int attempt = 0; attempt < 2; ++attempt) {
      RunResult r = Tw({"mount", mnt, "--json"});
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      Json err = ParseJSON(r.err).value_or(Json())["error"];
      EXPECT_EQ(err["code"], "lazy_workspace_damaged") << r.err;
      std::string msg = err["message"].get<std::string>();
      EXPECT_EQ(msg.rfind((local / "index").string() + ", line " + std::to_string(c.line) + ": it does not decode", 0),
                0u)
          << msg;
      EXPECT_NE(msg.find("are kept in " + (local / "index.cut-").string()), std::string::npos) << msg;
      EXPECT_NE(err["hint"].get<std::string>().find("tw mount --cut-journal " + mnt), std::string::npos) << err;
      EXPECT_FALSE(mountd::IsMounted(mnt));
      EXPECT_EQ(readFile(local / "index"), damaged);
      EXPECT_EQ(names(local / "files"), contents);
    }

    RunResult r = Tw({"mount", "--cut-journal", mnt});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("cut the journal " + (local / "index").string() + " at line " + std::to_string(c.line)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(names(a), c.shown);
    EXPECT_EQ(names(local / "files"), contents) << "named by the cut copy";
    r = TwIn(mnt, {"rewind", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const char* f : {"one.txt", "two.txt", "three.txt"}) EXPECT_EQ(readFile(a / f), std::string(f) + "\n");
  }
}

// A planted record that makes the slice's folder a file (with a file
// beside the slice, which is allowed) is refused like a damaged line, and
// nothing changes until the user cuts it.
TEST_F(MountE2E, ARecordReplacingTheSliceFolderIsRefused) {
  std::string mnt = mountHome("planted");
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "one.txt", "one\n");
  fs::path local = stateOf(mnt) / "local";
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  const auto contents = names(local / "files");
  ASSERT_EQ(contents.size(), 1u);
  const std::string file = "{\"k\":\"file\",\"m\":33188,\"l\":\"" + contents[0] + "\"}";
  const std::string planted = readFile(local / "index") + "{\"set\":{\"/other/x\":" + file + ",\"/alice\":" + file + "}}\n";
  writeFile(local / "index", planted);
  const size_t line = lines(planted).size();

  RunResult r = Tw({"mount", mnt, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json err = ParseJSON(r.err).value_or(Json())["error"];
  EXPECT_EQ(err["code"], "lazy_workspace_damaged") << r.err;
  std::string msg = err["message"].get<std::string>();
  EXPECT_EQ(msg.rfind((local / "index").string() + ", line " + std::to_string(line) +
                          ": lazyfs: \"/alice\" would be a file where the slice has its included path",
                      0),
            0u)
      << msg;
  EXPECT_NE(msg.find("(that line is kept in " + (local / "index.cut-").string()), std::string::npos) << msg;
  EXPECT_NE(err["hint"].get<std::string>().find("tw mount --cut-journal " + mnt), std::string::npos) << err;
  EXPECT_FALSE(mountd::IsMounted(mnt));
  EXPECT_EQ(readFile(local / "index"), planted);

  r = Tw({"mount", "--cut-journal", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "one.txt"), "one\n");
  EXPECT_FALSE(fs::exists(fs::path(mnt) / "other"));
}

// kill -9 of the mount server: acknowledged writes survive, the mount is
// named as not served inside it and by the mount commands, and tw mount
// serves it again.
TEST_F(MountE2E, AKilledMountServerIsNamedAndServedAgain) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "kept.txt", "kept\n");
  int pid = supervisorPid();
  ASSERT_GT(pid, 0);
  // A shell that stands in the workspace when its server dies.
  std::string script = "cd '" + a.string() + "' && kill -9 " + std::to_string(pid) + " && while kill -0 " +
                       std::to_string(pid) + " 2>/dev/null; do sleep 0.05; done; exec '" +
                       TwCommand({}).program.string() + "' status";
  RunResult r = RunCommand(Command{"/bin/sh", {"-c", script}, Env(), {}, "", std::chrono::seconds(30)}).value();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "the lazy workspace at " + mnt + " is not served: its mount server has stopped\nhint: Run tw mount " +
                       mnt + " to serve it again.\n");
  ASSERT_TRUE(gone(pid));

  r = Tw({"mount", "list"});
  EXPECT_NE(r.out.find("  " + mnt + "  (not served; run tw mount " + mnt + ", "), std::string::npos) << r.out;
  EXPECT_EQ(ParseOut(Tw({"mount", "list", "--json"}))["workspaces"][0]["mounted"], false);
  r = Tw({"mount", "status", mnt});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "alice:home at " + mnt + ": not served; run tw mount " + mnt);

  r = Tw({"mount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "kept.txt"), "kept\n");
  EXPECT_NE(Tw({"mount", "list"}).out.find(mnt + "  (mounted, "), std::string::npos);
}

// kill -9 of the mount server in the middle of rm -rf, at two points: on
// the next mount every file left reads as it was written, none comes back
// or appears, and the layer keeps the contents of exactly the files left
// (a removal's content goes after its answer; one a kill left goes at the
// next mount).
TEST_F(MountE2E, AKilledRemovalLosesAndInventsNothing) {
  constexpr int kFiles = 1500;
  for (int part : {1, 2}) {
    SCOPED_TRACE(part);
    std::string mnt = mountHome("rm" + std::to_string(part));
    fs::path dir = fs::path(mnt) / "alice" / "many";
    fs::create_directory(dir);
    for (int i = 0; i < kFiles; i++) writeFile(dir / ("f" + std::to_string(i)), "file " + std::to_string(i) + "\n");
    fs::path files = stateOf(mnt) / "local" / "files";
    ASSERT_EQ(names(files).size(), size_t(kFiles));
    int pid = supervisorPid();
    ASSERT_GT(pid, 0);
    std::thread rm([&] {
      (void)RunCommand(Command{"/bin/rm", {"-rf", dir.string()}, Env(), {}, "", std::chrono::seconds(60)});
    });
    // Killed once the removals have taken a part of the contents away.
    const size_t until = size_t(kFiles - part * kFiles / 3);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         names(files).size() > until && std::chrono::steady_clock::now() < end;) {
    }
    ::kill(pid, SIGKILL);
    rm.join();
    ASSERT_TRUE(gone(pid));

    RunResult r = Tw({"mount", mnt});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> left = fs::exists(dir) ? names(dir) : std::vector<std::string>{};
    EXPECT_GT(left.size(), 0u) << "killed before the end";
    EXPECT_LT(left.size(), size_t(kFiles));
    for (const auto& n : left) {
      ASSERT_EQ(n.rfind('f', 0), 0u) << n;
      int i = std::stoi(n.substr(1));
      ASSERT_LT(i, kFiles) << n;
      EXPECT_EQ(readFile(dir / n), "file " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(names(files).size(), left.size());
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  }
}

}  // namespace
}  // namespace tw::e2e

namespace tw::e2e {
namespace {

fs::path manifestOf(const fs::path& state, const std::string& commit) {
  std::string name = "manifest-" + commit;
  for (char& c : name) c = (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  return state / name;
}

// A base manifest that is empty, cut short, missing or changed by a flipped
// digit is named as damaged by the next mount and listed again from the
// server, the edits kept; with the server unreachable the mount refuses,
// changing nothing, and says to mount again.
TEST_F(MountE2E, ADamagedManifestIsListedAgain) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "mine.txt", "mine\n");
  const fs::path state = stateOf(mnt);
  const fs::path manifest = manifestOf(state, record(mnt)["base_commit"]);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  const std::string good = readFile(manifest);
  const std::string hash = good.substr(good.find("sha256:") + 7, 12);
  std::string flipped = good;
  flipped[good.find(hash) + 11] = hash[11] == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: removed
    const char* cause;
  } cases[] = {
      {"empty", std::string(), "it lists 0 files where its record counts 5"},
      {"cut short", good.substr(0, good.size() / 2), "invalid JSON"},
      {"missing", std::nullopt, "no such file or directory"},
      {"a flipped digit", flipped, "its entries are not those it was written with"},
  };
  const std::string before = readFile(state / "local" / "index");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text) {
      writeFile(manifest, *c.text);
    } else {
      fs::remove(manifest);
    }
    if (std::string(c.name) == "empty") {
      // An older record keeps no check: the count of files tells.
      Json rec = ParseJSON(readFile(state / "mount.json")).value();
      rec.erase("manifest_check");
      writeFile(state / "mount.json", rec.dump(2));
    }
    server().faults().Add("RepositoryService/Checkout",
                          testserver::Fault{grpc::StatusCode::UNAVAILABLE, "down", 1, std::chrono::milliseconds(0)});
    RunResult r = Tw({"mount", mnt, "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json err = ParseJSON(r.err.substr(r.err.rfind("\n{") + 1)).value_or(Json())["error"];
    ASSERT_EQ(err["code"], "lazy_workspace_damaged") << r.Describe();
    EXPECT_NE(err["message"].get<std::string>().find(c.cause), std::string::npos) << err;
    EXPECT_EQ(err["hint"], "Run tw mount " + mnt +
                               " again once the server can be reached: the manifest is the server's listing of the "
                               "base, and the edits stay.");
    EXPECT_FALSE(mountd::IsMounted(mnt));
    EXPECT_EQ(readFile(state / "local" / "index"), before);

    r = Tw({"mount", mnt});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("note: the base manifest of the lazy workspace at " + mnt + " was damaged ("),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; it was listed again from the server"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(manifest), good);
    EXPECT_EQ(readFile(a / "mine.txt"), "mine\n");
    EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
    EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  }
}

// A damaged mount.json is named by tw mount list and by the commands that
// look the workspace up, and tw mount writes it again from the workspace's
// own files, at the folder its text still names or at the one given with
// --workspace when the damage took that too; a new workspace is never made
// in its place.
TEST_F(MountE2E, ADamagedRecordIsWrittenAgain) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "mine.txt", "mine\n");
  const std::string id = idOf(mnt);
  const fs::path state = stateOf(mnt);
  Json good = record(mnt);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  const std::string text = readFile(state / "mount.json");

  writeFile(state / "mount.json", text.substr(0, text.find("\"base_commit\"") + 8));
  RunResult r = Tw({"mount", "list"});
  EXPECT_NE(r.out.find(id + "  ?  " + mnt + "  (damaged record: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; tw mount " + mnt + " writes it again, edits kept)"), std::string::npos) << r.out;
  r = Tw({"mount", "status", mnt, "--json"});
  EXPECT_EQ(ParseJSON(r.err).value_or(Json())["error"]["code"], "lazy_workspace_damaged") << r.Describe();
  r = Tw({"mount", "alice:home", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("note: the record of lazy workspace " + id + " was damaged ("), std::string::npos) << r.err;
  EXPECT_EQ(idOf(mnt), id);
  EXPECT_EQ(readFile(a / "mine.txt"), "mine\n");
  Json rebuilt = record(mnt);
  for (const char* key : {"id", "account", "slice", "mount_path", "server_addr", "base_commit", "files", "slice_id",
                          "definition_hash"}) {
    EXPECT_EQ(rebuilt[key], good[key]) << key;
  }
  // The cut took the creation time with it: the record is dated when it was
  // written again, never earlier.
  EXPECT_GE(rebuilt["created_at"].get<std::string>(), good["created_at"].get<std::string>());
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);

  // Nothing of it left: named, and brought back at the folder given.
  writeFile(state / "mount.json", "");
  r = Tw({"mount", mnt, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json err = ParseJSON(r.err).value_or(Json())["error"];
  EXPECT_EQ(err["code"], "lazy_workspace_damaged") << r.err;
  EXPECT_NE(err["hint"].get<std::string>().find("tw mount --workspace " + id + " " + mnt), std::string::npos) << err;
  EXPECT_FALSE(mountd::IsMounted(mnt));
  r = Tw({"mount", "--workspace", id, mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "mine.txt"), "mine\n");
  EXPECT_EQ(record(mnt)["base_commit"], good["base_commit"]);
  EXPECT_EQ(Tw({"mount", "list", "--json"}).out.find("damaged"), std::string::npos);
}

// A checkpoint file that does not decode is named by tw checkpoint list
// and by a rewind or fork of it, which change nothing.
TEST_F(MountE2E, ADamagedCheckpointIsNamed) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "one.txt", "1\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  writeFile(a / "two.txt", "2\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  const fs::path file = stateOf(mnt) / "checkpoints" / "1.json";
  writeFile(file, readFile(file).substr(0, 40));

  RunResult r = TwIn(mnt, {"checkpoint", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.substr(0, 2), "2\t");
  EXPECT_EQ(r.out.find("\n1\t"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("warning: checkpoint file " + file.string() + " is damaged and left out: ", 0), 0u) << r.err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rewind", "1", "--json"},
                                               {"fork", "1", MakeDir("f").string(), "--json"}}) {
    SCOPED_TRACE(args[0]);
    r = TwIn(mnt, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json err = ParseJSON(r.err).value_or(Json())["error"];
    EXPECT_EQ(err["code"], "checkpoint_damaged") << r.err;
    EXPECT_EQ(err["message"].get<std::string>().rfind("checkpoint 1 is damaged: " + file.string(), 0), 0u) << err;
  }
  EXPECT_EQ(readFile(a / "two.txt"), "2\n");
  EXPECT_EQ(TwIn(mnt, {"rewind", "2"}).exitCode, 0);
}

// A local content missing from the layer is named, with the path, by the
// commands that list edits; the restore its hint names drops that edit
// alone, with no checkpoint of what is gone; a restore of readable edits
// alone is refused while no checkpoint can hold the workspace.
TEST_F(MountE2E, AMissingLocalContentIsNamed) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "kept.txt", "kept\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  const fs::path files = stateOf(mnt) / "local" / "files";
  const auto before = names(files);
  writeFile(a / "lost.txt", "lost\n");
  for (const auto& n : names(files)) {
    if (std::find(before.begin(), before.end(), n) == before.end()) fs::remove(files / n);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"checkpoint", "--json"}, {"status", "--json"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = TwIn(mnt, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json err = ParseJSON(r.err).value_or(Json())["error"];
    EXPECT_EQ(err["code"], "lazy_workspace_damaged") << r.err;
    EXPECT_EQ(err["message"].get<std::string>().rfind("the local edit of /alice/lost.txt is lost: its content ", 0),
              0u)
        << err;
    EXPECT_EQ(err["hint"].get<std::string>().rfind("Run tw restore " + (a / "lost.txt").string() + " to show", 0),
              0u)
        << err;
  }
  // A restore of a readable edit alone still needs its checkpoint, which
  // cannot be saved while the lost edit stays: refused, nothing changed.
  RunResult r = TwIn(mnt, {"restore", (a / "kept.txt").string(), "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json err = ParseJSON(r.err).value_or(Json())["error"];
  EXPECT_EQ(err["code"], "checkpoint_failed") << r.err;
  EXPECT_EQ(err["hint"].get<std::string>().rfind("Nothing was changed. Run tw restore " + (a / "lost.txt").string(), 0),
            0u)
      << err;
  EXPECT_EQ(readFile(a / "kept.txt"), "kept\n");

  r = TwIn(mnt, {"restore", (a / "lost.txt").string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(a / "lost.txt"));
  EXPECT_EQ(readFile(a / "kept.txt"), "kept\n");
  r = TwIn(mnt, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["changed_paths"], Json::array({"/alice/kept.txt"}));
}

}  // namespace
}  // namespace tw::e2e
