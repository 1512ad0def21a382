/*
 * Runs the layer views and the workspace handle against real files in a temporary home, with and
 * without something answering on the control socket. The fixture writes a record, a base manifest
 * and cached contents, but no layer; a test that needs one makes it with editLayer(), which closes
 * it again before a view opens it. Tests of a live daemon put their own listener at the control
 * path and change its replies between calls. The last two tests need no home and check how a
 * manifest becomes a snapshot and what a snapshot's digest depends on.
 */
#include "mount/layer_view.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/test_tmpdir.h"
#include "lazyfs/layer.h"
#include "mount/control_server.h"
#include "mount/env.h"
#include "mount/handle.h"
#include "mountd/control.h"
#include "mountd/cache_content.h"
#include "mountd/manifest_file.h"
#include "store/cache_cmd.h"
#include "store/runner_env.h"

namespace tw::mount {
namespace {

// Has to pass mountd::ValidateID, or openOffline() would stop before it looks at the layer.
constexpr const char* kID = "0123456789abcdef";

// An error without a code gives an empty string, so a comparison fails with a readable message
// instead of dereferencing null.
std::string codeOf(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code : "";
}

// A lazy workspace with no daemon: a record, manifest files and a layer in a
// fresh home.
class OfflineWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Home = home_.path();
    // Keeps the control sockets inside the temporary home. The directory is not created here, so
    // no daemon can be reached until a test makes it and listens there.
    r_.Env = std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", home_.path() + "/run"}};
    auto cache = store::objectCache(r_);
    ASSERT_TRUE(cache) << cache.error().Text();
    cache_ = *cache;
    // The cache must be open before the first put(), and the hashes must exist before the manifest
    // that names them is written.
    hashA_ = put("alpha\n");
    hashB_ = put("bravo\n");
    hashC_ = put("charlie\n");
    auto root = mountsRoot(r_);
    ASSERT_TRUE(root);
    root_ = *root;
    rec_.ID = kID;
    rec_.Account = "acct";
    rec_.Slice = "web";
    rec_.MountPath = home_.path() + "/ws";
    rec_.BaseCommit = "sha256:c1";
    rec_.IncludedPaths = {"/acct/web"};
    // An Err is true when it holds an error, hence ASSERT_FALSE for calls that should succeed.
    ASSERT_FALSE(WriteRecord(root_, rec_));
    writeManifest("sha256:c1", hashA_);
    // The same path openOffline() builds. It is only computed, because
    // NoDaemonAndNoLayerIsNotMounted depends on the directory being absent.
    layerDir_ = JoinPath(store::StateDir(root_, kID), "local");
  }

  // The returned hash is the name under which manifests and edits refer to these bytes.
  std::string put(std::string_view data) { return cache_.PutBytes(data)->ContentHash; }

  // Only the hash of a.txt varies, so manifests of two commits differ in just that file. The
  // link's size is the length of its target, 5 for "a.txt", and its hash is that of the target
  // text.
  std::vector<lazyfs::BaseEntry> entries(const std::string& aHash) {
    return {
        {"/acct", lazyfs::Kind::Directory, lazyfs::kModeDir, 0, "", ""},
        {"/acct/web", lazyfs::Kind::Directory, lazyfs::kModeDir, 0, "", ""},
        {"/acct/web/a.txt", lazyfs::Kind::File, lazyfs::kModeFile, 6, aHash, ""},
        {"/acct/web/b.txt", lazyfs::Kind::File, lazyfs::kModeFile, 6, hashB_, ""},
        {"/acct/web/l", lazyfs::Kind::Symlink, lazyfs::kModeSymlink, 5, put("a.txt"), "a.txt"},
    };
  }
  void writeManifest(const std::string& commit, const std::string& aHash) {
    ASSERT_FALSE(mountd::WriteManifest(mountd::ManifestPath(root_, kID, commit), entries(aHash)));
  }

  // Opens the layer over the manifest of `commit`, changes it and closes it.
  void editLayer(const std::string& commit, const std::function<void(lazyfs::FS&)>& change) {
    auto base = mountd::ReadManifest(mountd::ManifestPath(root_, kID, commit), commit);
    ASSERT_TRUE(base) << base.error().Text();
    auto fs = lazyfs::Open(layerDir_, *base, std::make_shared<mountd::CacheContent>(cache_));
    ASSERT_TRUE(fs) << fs.error().Text();
    change(**fs);
    ASSERT_FALSE((*fs)->Close());
  }

  // Both the record and the manifest are left empty, so the view has to find them on disk by id.
  daemonLayerView view() { return daemonLayerView(r_, {}, kID, nullptr, rec_.MountPath); }

  tw::testing::TempDir home_;
  cli::Runner r_;
  store::ObjectCache cache_;
  std::string hashA_, hashB_, hashC_, root_, layerDir_;
  mountd::Record rec_;
};

// A daemon that goes away after the request (killed while it computes the
// edits, say) is named as the mount server, with the way back.
TEST_F(OfflineWorkspace, DaemonThatStopsBeforeAnsweringIsNamed) {
  std::string runDir = home_.path() + "/run";
  ASSERT_FALSE(ensureRuntimeDir(runDir));
  // The path where the view looks for a daemon, so its call connects to the bare socket below.
  std::string sock = mountd::ControlPath(runDir, kID);
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread does, so the view can connect even if accept() has not been
  // reached yet.
  ASSERT_EQ(::listen(listening.get(), 1), 0);
  // The descriptor closes when the thread function ends, which the waiting view sees as end of
  // file.
  std::thread daemon([&] {
    UniqueFd conn(::accept(listening.get(), nullptr, nullptr));
    // The request (one short line) is read, then the connection closed.
    char buf[512];
    (void)::read(conn.get(), buf, sizeof buf);
  });
  auto v = std::make_shared<daemonLayerView>(view());
  auto res = v->EditsWithBase();
  // Joined before the first assertion: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the whole process.
  daemon.join();
  ASSERT_FALSE(res);
  auto coded = AsError(res.error());
  ASSERT_TRUE(coded) << res.error().Text();
  // The code shows that the connection was made. A view that found no daemon would have tried the
  // layer and reported lazy_workspace_not_mounted instead.
  EXPECT_EQ(coded->Code, "mount_server_stopped");
  EXPECT_EQ(coded->Message, "the mount server of the lazy workspace at " + rec_.MountPath +
                                " stopped before it answered (EOF)");
  EXPECT_EQ(coded->Hint, "Mount it again: tw mount " + rec_.MountPath);
}

// Without a daemon the layer on disk answers, and later reads go through
// the same offline index.
TEST_F(OfflineWorkspace, EditsAndReadsWithoutDaemon) {
  // One change of each kind the offline reader treats differently: a file with new bytes, a
  // deleted base file and a new link.
  editLayer("sha256:c1", [&](lazyfs::FS& fs) {
    ASSERT_FALSE(fs.WriteFile("/acct/web/new.txt", "fresh\n", lazyfs::kModeFile));
    ASSERT_FALSE(fs.Unlink("/acct/web/b.txt"));
    ASSERT_FALSE(fs.Symlink("b.txt", "/acct/web/m"));
  });
  auto v = view();
  auto res = v.EditsWithBase();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_FALSE(res->liveMount);
  EXPECT_FALSE(res->baseFiles.has_value());
  EXPECT_EQ(res->baseDigest, "");
  EXPECT_EQ(res->baseCommit, "sha256:c1");
  std::vector<std::string> got;
  for (const auto& e : res->edits) got.push_back(e.Op + " " + e.Path);
  // Sorted by path and not by the order of the changes: b.txt, then m, then new.txt.
  EXPECT_EQ(got, (std::vector<std::string>{"delete /acct/web/b.txt", "upsert /acct/web/m", "upsert /acct/web/new.txt"}));
  // The view began without a manifest; the offline listing set the one it used.
  ASSERT_TRUE(v.manifest);

  Context ctx = Context::Background();
  // In order: a.txt is unedited and comes from the base, new.txt from the layer, and b.txt was
  // deleted. Then m is a link among the edits, l a link in the base, /acct/web a directory, and
  // the last path is in neither.
  struct Case {
    const char* path;
    const char* want;  // nullptr: not-exist
  } cases[] = {
      {"/acct/web/a.txt", "alpha\n"}, {"/acct/web/new.txt", "fresh\n"}, {"/acct/web/b.txt", nullptr},
      {"/acct/web/m", nullptr},       {"/acct/web/l", nullptr},         {"/acct/web", nullptr},
      {"/acct/web/none", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto data = v.ReadFile(ctx, c.path);
    if (c.want) {
      ASSERT_TRUE(data) << data.error().Text();
      EXPECT_EQ(*data, c.want);
    } else {
      ASSERT_FALSE(data);
      EXPECT_TRUE(IsNotExist(data.error())) << data.error().Text();
    }
  }
  // The reserved path is refused before the offline reader is asked, so the error has a code of
  // its own and is not a plain not-exist.
  auto reserved = v.ReadFile(ctx, "/acct/.tw/state.json");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(codeOf(reserved.error()), "reserved_path");
}

TEST_F(OfflineWorkspace, NoDaemonAndNoLayerIsNotMounted) {
  // No editLayer() call came first, so there is no "local" directory and openOffline() fails at
  // its lstat.
  auto v = view();
  auto edits = v.Edits();
  ASSERT_FALSE(edits);
  EXPECT_EQ(codeOf(edits.error()), "lazy_workspace_not_mounted");
  // The text is that of the failed daemon call, not of the missing directory.
  EXPECT_NE(edits.error().Text().find("no mount daemon answers"), std::string::npos) << edits.error().Text();
  EXPECT_EQ(AsError(edits.error())->Hint, "Mount it again: tw mount <slice> " + rec_.MountPath + ".");
}

// A layer moved to a newer base is read against it when its manifest is
// here.
TEST_F(OfflineWorkspace, LayerReadAgainstTheBaseItMovedTo) {
  // The record still names c1, so the view can learn of c2 only from the layer itself.
  writeManifest("sha256:c2", hashC_);
  editLayer("sha256:c2", [&](lazyfs::FS& fs) {
    // These are the bytes c2 already has for a.txt, so no edit remains against c2. Against c1,
    // where the file holds "alpha\n", there would be one.
    ASSERT_FALSE(fs.WriteFile("/acct/web/a.txt", "charlie\n", lazyfs::kModeFile));
    ASSERT_FALSE(fs.Compact());
  });
  {
    auto v = view();
    auto res = v.EditsWithBase();
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->baseCommit, "sha256:c2");
    EXPECT_TRUE(res->edits.empty()) << res->edits.size();
  }
  // Without it the record's base is tried, which the layer refuses.
  ASSERT_EQ(::unlink(mountd::ManifestPath(root_, kID, "sha256:c2").c_str()), 0);
  // A new view, since the earlier one has already taken over the c2 manifest and could go on
  // without the file.
  auto v = view();
  // Called directly because EditsWithBase() replaces the layer's own error with the general one
  // checked last.
  auto off = v.offlineEdits();
  ASSERT_FALSE(off);
  EXPECT_NE(off.error().Text().find("given \"sha256:c1\""), std::string::npos) << off.error().Text();
  EXPECT_EQ(codeOf(v.Edits().error()), "lazy_workspace_not_mounted");
}

TEST_F(OfflineWorkspace, BaseSwallowsErrors) {
  auto v = view();
  auto m = v.Base();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->CommitID(), "sha256:c1");
  // A well-formed id that has no record: the result is null, with no error to inspect.
  daemonLayerView missing(r_, {}, "fedcba9876543210", nullptr, rec_.MountPath);
  EXPECT_FALSE(missing.Base());
}

// A daemon's answer: base files copied, the record's base updated, a base
// other than the view's manifest refused; the cached view repeats its
// snapshot without asking.
TEST_F(OfflineWorkspace, DaemonAnswers) {
  std::string runDir = home_.path() + "/run";
  ASSERT_FALSE(ensureRuntimeDir(runDir));
  // Captured by reference, so that assigning to it changes the next reply of the same listener.
  std::string replyBase = "sha256:c1";
  int asked = 0;
  std::string baseFilesAsked = "unset";
  auto listener = ControlListener::Listen(mountd::ControlPath(runDir, kID), [&](const mountd::ControlRequest& req) {
    ++asked;
    baseFilesAsked = req.BaseFiles;
    mountd::ControlReply reply;
    EXPECT_EQ(req.Op, "edits");
    reply.Edits = {{"upsert", "/acct/web/a.txt", hashC_, lazyfs::kModeFile, ""}};
    reply.BaseCommit = replyBase;
    reply.BaseFiles["/acct/web/a.txt"] = {"/acct/web/a.txt", "acct/web/a.txt", hashA_, lazyfs::kModeFile, 6};
    reply.BaseFilesDigest = "1:digest";
    return reply;
  });
  ASSERT_TRUE(listener) << listener.error().Text();

  auto v = std::make_shared<daemonLayerView>(view());
  auto res = v->EditsWithBase();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE(res->liveMount);
  EXPECT_EQ(res->baseDigest, "1:digest");
  ASSERT_TRUE(res->baseFiles);
  EXPECT_EQ(res->baseFiles->at("/acct/web/a.txt").ContentHash, hashA_);
  // The view's record was empty, so this commit can only have come from the reply.
  EXPECT_EQ(v->rec.BaseCommit, "sha256:c1");

  auto snap = std::make_shared<lazyEditsSnapshot>();
  // liveMount is left false although the daemon's answer had it true. The cached view returning
  // false, with the count still at 1, proves that it reads the snapshot.
  snap->raw = res->edits;
  snap->baseCommit = "sha256:c1";
  cachedLayerView cached(v, snap);
  EXPECT_EQ(cached.Edits()->size(), 1u);
  EXPECT_FALSE(cached.EditsWithBase()->liveMount);
  EXPECT_EQ(asked, 1);

  // Needed for the next step: the view compares commits only once it holds a manifest, and this
  // call loads the one for c1.
  ASSERT_TRUE(v->Base());
  replyBase = "sha256:c9";
  auto moved = v->EditsWithBase();
  ASSERT_FALSE(moved);
  EXPECT_EQ(codeOf(moved.error()), "workspace_changed");
  // A reply that names no base cannot be compared, so it is accepted even though the view holds
  // c1.
  replyBase = "";
  EXPECT_TRUE(v->EditsWithBase());
  // By default the request leaves this field empty.
  EXPECT_EQ(baseFilesAsked, "");
  // Edits against the layer's own base need the edited paths' base files only.
  v->editedBaseOnly = true;
  EXPECT_TRUE(v->EditsWithBase());
  EXPECT_EQ(baseFilesAsked, mountd::kEditedBaseFiles);
  listener.value()->Close();
}

// Without an offline reader, files are read through the mount root,
// confined to it.
TEST_F(OfflineWorkspace, ReadsThroughTheMountRoot) {
  // A plain directory takes the place of the mount. No edits are asked for, so offlineRead stays
  // unset and ReadFile goes to the file system.
  std::string ws = rec_.MountPath;
  ASSERT_FALSE(MakeDirAll(ws + "/acct/web/dir", 0755));
  ASSERT_FALSE(WriteAtomicFile(ws + "/acct/web/a.txt", "mounted\n", 0644));
  ASSERT_EQ(::symlink("a.txt", (ws + "/acct/web/in").c_str()), 0);
  // From ws/acct/web three steps up lead to the home directory, so the link names the file written
  // on the next line. As that file exists, the failed read below comes from the confinement and
  // not from a missing target.
  ASSERT_EQ(::symlink("../../../outside", (ws + "/acct/web/out").c_str()), 0);
  ASSERT_FALSE(WriteAtomicFile(home_.path() + "/outside", "secret\n", 0644));
  auto v = view();
  Context ctx = Context::Background();
  EXPECT_EQ(*v.ReadFile(ctx, "/acct/web/a.txt"), "mounted\n");
  EXPECT_EQ(*v.ReadFile(ctx, "/acct/web/in"), "mounted\n");
  auto dir = v.ReadFile(ctx, "/acct/web/dir");
  ASSERT_FALSE(dir);
  // The directory does open; EINVAL comes from the check for a regular file.
  EXPECT_EQ(FileErrno(dir.error()), EINVAL);
  EXPECT_FALSE(v.ReadFile(ctx, "/acct/web/out"));
  // The same outside file, reached this time by ".." in the path itself rather than through a
  // link.
  EXPECT_FALSE(v.ReadFile(ctx, "/acct/web/../../../outside"));
}

workspace::lazyWorkspace handleOf(const cli::Runner& r, const mountd::Record& rec) {
  return workspace::lazyWorkspace{r, rec.ID, rec.MountPath, rec, nullptr};
}

// The handle without a daemon: the call's coded error, the offline
// snapshot and the manifest the handle adopts from it.
TEST_F(OfflineWorkspace, HandleWithoutDaemon) {
  editLayer("sha256:c1", [&](lazyfs::FS& fs) { ASSERT_FALSE(fs.WriteFile("/acct/web/n", "n\n", lazyfs::kModeFile)); });
  auto lazy = handleOf(r_, rec_);
  // The layer exists and is readable, yet this call fails: only the AllowOffline variant falls
  // back to the disk.
  auto live = fetchEditsSnapshot(lazy);
  ASSERT_FALSE(live);
  EXPECT_EQ(codeOf(live.error()), "lazy_workspace_not_mounted");
  EXPECT_EQ(AsError(live.error())->Hint, "Mount it again: tw mount acct:web " + rec_.MountPath + ".");

  EXPECT_EQ(lazy.baseCommit(), "sha256:c1");
  auto snap = fetchEditsSnapshotAllowOffline(lazy);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_FALSE((*snap)->liveMount);
  EXPECT_FALSE((*snap)->baseFiles.has_value());
  ASSERT_TRUE(lazy.manifest);
  EXPECT_EQ((*snap)->raw.size(), 1u);

  workspace::Config ws;
  ws.Account = "acct";
  ws.Slice = "web";
  ws.IncludedPaths = {"/acct/web"};
  Context ctx = Context::Background();
  auto first = reportedEdits(**snap, ctx, lazy, ws);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ((*first)->edits.size(), 1u);
  EXPECT_EQ((*first)->baseCommit, "sha256:c1");
  workspace::Config other = ws;
  other.IncludedPaths = {"/elsewhere"};
  // The first result is kept in the snapshot, so a second call returns the same object even for a
  // binding that does not cover the file.
  EXPECT_EQ(reportedEdits(**snap, ctx, lazy, other).value(), *first);
  EXPECT_EQ(reportedEditsAgainstAncestors(**snap, ctx, lazy, {}, other)->edits.size(), 1u);

  // Under a binding the new file lies outside of, it is named and left
  // out rather than failing the computation.
  auto fresh = fetchEditsSnapshotAllowOffline(lazy);
  ASSERT_TRUE(fresh);
  auto beside = reportedEdits(**fresh, ctx, lazy, other);
  ASSERT_TRUE(beside) << beside.error().Text();
  EXPECT_TRUE((*beside)->edits.empty());
  EXPECT_EQ((*beside)->outsideSlice, std::vector<std::string>{"/acct/web/n"});
  EXPECT_TRUE(reportedEdits(**fresh, ctx, lazy, ws));

  // The base itself needs no call (the connection is not even open).
  auto same = lazyListingAt(r_, ctx, rpc::Conn(), lazy, "sha256:c1", cli::UserConfig{});
  ASSERT_TRUE(same) << same.error().Text();
  EXPECT_EQ(*same, lazy.manifest);
}

// A daemon's snapshot: its base checked against the handle's, its base
// files kept; a refused move becomes workspace_changed.
TEST_F(OfflineWorkspace, HandleWithDaemon) {
  std::string runDir = home_.path() + "/run";
  ASSERT_FALSE(ensureRuntimeDir(runDir));
  // Both start empty: the first reply names no base and has no files, which is accepted and leaves
  // baseFiles absent.
  std::string replyBase, replyError;
  bool withFiles = false;
  auto listener = ControlListener::Listen(mountd::ControlPath(runDir, kID), [&](const mountd::ControlRequest&) {
    mountd::ControlReply reply;
    reply.BaseCommit = replyBase;
    if (withFiles) reply.BaseFiles["/acct/web/a.txt"] = {"/acct/web/a.txt", "acct/web/a.txt", hashA_, 0100644, 6};
    reply.Error = replyError;
    return reply;
  });
  ASSERT_TRUE(listener) << listener.error().Text();
  auto lazy = handleOf(r_, rec_);
  auto snap = fetchEditsSnapshot(lazy);
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_TRUE((*snap)->liveMount);
  EXPECT_FALSE((*snap)->baseFiles.has_value());
  withFiles = true;
  // Matches the base in the handle's record, so the reply is taken together with its one file.
  replyBase = "sha256:c1";
  EXPECT_EQ(fetchEditsSnapshot(lazy).value()->baseFiles->size(), 1u);
  replyBase = "sha256:c9";
  auto moved = fetchEditsSnapshot(lazy);
  ASSERT_FALSE(moved);
  EXPECT_EQ(AsError(moved.error())->Hint, "Run the command again.");
  // Now the daemon itself refuses. call() turns this text into workspace_changed, with a hint that
  // differs from the one for a moved base.
  replyError = "the workspace changed meanwhile: /acct/web/a.txt";
  mountd::ControlRequest req;
  req.Op = "rebase";
  auto refused = call(lazy, req);
  EXPECT_EQ(codeOf(refused.err), "workspace_changed");
  EXPECT_EQ(AsError(refused.err)->Hint, "Nothing was changed; run the command again.");
  listener.value()->Close();
}

TEST(ManifestSnapshot, FilesAndLinksOnly) {
  auto m = lazyfs::NewManifest("sha256:c", {{"/a", lazyfs::Kind::Directory, 040000, 0, "", ""},
                                            {"/a/b", lazyfs::Kind::File, 0100644, 2, "hb", ""},
                                            {"/a/l", lazyfs::Kind::Symlink, 0120000, 1, "hl", "b"}});
  ASSERT_TRUE(m) << m.error().Text();
  auto snap = manifestSnapshot(**m);
  EXPECT_EQ(snap.CommitID, "sha256:c");
  // Three entries go in and two come out, as the directory /a is dropped. The link stays and keeps
  // its type in the mode.
  ASSERT_EQ(snap.Files.size(), 2u);
  EXPECT_EQ(snap.Files.at("/a/b").RelPath, "a/b");
  EXPECT_EQ(snap.Files.at("/a/l").Mode, 0120000u);
}

TEST(SnapshotDigest, IgnoresTheCommitAndOrder) {
  workspace::BaseSnapshot a, b;
  a.CommitID = "sha256:one";
  b.CommitID = "sha256:two";
  a.Files["/x/a"] = {"/x/a", "x/a", "sha256:aa", 0100644, 1};
  a.Files["/x/b"] = {"/x/b", "x/b", "sha256:bb", 0100755, 1};
  // Same files under different commits, so equal digests show that the commit does not count.
  b.Files = a.Files;
  EXPECT_EQ(snapshotDigest(a), snapshotDigest(b));
  // Only the permission bits change, from 0100755 to 0100644, and that alone must alter the
  // digest.
  b.Files["/x/b"].Mode = 0100644;
  EXPECT_NE(snapshotDigest(a), snapshotDigest(b));
  // No files still give a digest text, which can be told from the empty baseDigest of an offline
  // answer.
  EXPECT_EQ(snapshotDigest(workspace::BaseSnapshot{}), "0:0000000000000000:0000000000000000:0000000000000000");
}

}  // namespace
}  // namespace tw::mount
