// Check trees: path forms, the account-rooted view, the confined writers,
// and materialising a tree from the in-process test server through the
// stream and through the directory walk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agentd/check_tree.h"
#include "agentd/check_tree_writer.h"
#include "agentd/host.h"
#include "base/test_tmpdir.h"
#include "rpc/conn.h"
#include "server/test_server.h"
#include "store/content_hash.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

// The rows pin two readings of a backslash: "\src\lib" comes back unchanged as one odd name, yet
// "git~1\hooks" is refused, so the reserved-name check also splits at backslashes. It compares
// whole segments, which is why "a/.twx" and "a/.gitignore" pass.
TEST(CheckTreePaths, Normalize) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "/", ""},
      {".", "/", ""},
      {"/", "/", ""},
      {"./", "/", ""},
      {" /", "/", ""},
      {"/src/a ", "src/a ", ""},  // a name keeps its blanks
      {"/src//lib/./", "src/lib", ""},
      {"\\src\\lib", "\\src\\lib", ""},
      {"src/../etc", "", "check materialize path \"src/../etc\" contains .. segment"},
      {"a/.tw/b", "", "path refers to reserved .tw metadata: a/.tw/b"},
      {".tw", "", "path refers to reserved .tw metadata: .tw"},
      {"a/.TW", "", "path refers to reserved .tw metadata: a/.TW"},
      {"a/.git/config", "", "path refers to reserved .git metadata: a/.git/config"},
      {"git~1\\hooks", "", "path refers to reserved .git metadata: git~1\\hooks"},
      {"a/.twx", "a/.twx", ""},
      {"a/.gitignore", "a/.gitignore", ""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCheckMaterializePath(c.in);
    // An empty err marks a row that must succeed. Failing rows compare the full text, which quotes
    // the path as it was given and not its cleaned form.
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // The table compares message text only. Callers can also branch on the typed error, so its code
  // and hint are pinned here, after a null check because As yields a pointer.
  auto reserved = NormalizeCheckMaterializePath("a/.tw/b");
  ASSERT_FALSE(reserved);
  ASSERT_NE(reserved.error().As<Error>(), nullptr);
  EXPECT_EQ(reserved.error().As<Error>()->Code, "reserved_path");
  EXPECT_EQ(reserved.error().As<Error>()->Hint, "Choose a path outside .tw.");
}

// Covering goes by segment, not by leading characters: "src" absorbs "src/lib" but leaves "srcx"
// alone. Results are cleaned ("docs/" becomes "docs") and sorted, "/" swallows the rest, and an
// empty list stays empty instead of turning into "/".
TEST(CheckTreePaths, PrefixesKeepOnlyTheOutermost) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{}, {}},
      {{"src/lib", "src", "docs/", "src"}, {"docs", "src"}},
      {{"src/lib", "/", "docs"}, {"/"}},
      {{"srcx", "src", "src/a"}, {"src", "srcx"}},
  };
  for (const auto& c : cases) {
    auto got = NormalizeCheckMaterializePrefixes(c.in);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // One bad prefix fails the whole list; the good one beside it is not returned on its own.
  EXPECT_FALSE(NormalizeCheckMaterializePrefixes({"ok", "a/../b"}));
}

// StoragePath puts the account in front even when the path already starts with it, since a logical
// folder may share the account's name: "/acme/src/a" becomes "/acme/acme/src/a". It must therefore
// be applied once only. LogicalPath strips the account only as a whole segment, so "/acmex/src"
// stays as it is. The null inner client is enough because these conversions need nothing but the
// account.
TEST(CheckTreePaths, StorageAndLogicalPaths) {
  CheckTreeRepoClient acme(nullptr, "  /acme/ ");
  // A blank account trims to nothing, so both directions reduce to the cleaned absolute path.
  CheckTreeRepoClient blank(nullptr, " ");
  struct Case {
    const CheckTreeRepoClient* view;
    std::string in, storage, logical;
  } cases[] = {
      {&acme, "", "/acme", "/"},
      {&acme, "src/a", "/acme/src/a", "/src/a"},
      {&acme, "/acme/src/a", "/acme/acme/src/a", "/src/a"},
      {&acme, "/acme", "/acme/acme", "/"},
      {&acme, "/acmex/src", "/acme/acmex/src", "/acmex/src"},
      {&acme, "/other/x", "/acme/other/x", "/other/x"},
      {&blank, "src//a/", "/src/a", "/src/a"},
      {&blank, "/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.view->StoragePath(c.in), c.storage) << c.in;
    EXPECT_EQ(c.view->LogicalPath(c.in), c.logical) << c.in;
  }
}

// The destination is never created in this test, so the path helpers have to give their answers
// before the folder exists.
TEST(CheckTreePaths, LocalPathsAndTargets) {
  testing::TempDir dir;
  std::string dest = dir / "dest";
  auto root = CheckTreeLocalPath(dest, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, dest);
  auto file = CheckTreeLocalPath(dest, "src/a.c");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, dest + "/src/a.c");
  // "." normalises to the root, which maps to the destination folder itself. That is a valid place
  // for a folder but not for a file, hence the separate target function.
  auto rootTarget = CheckTreeTarget(dest, ".");
  ASSERT_FALSE(rootTarget);
  EXPECT_EQ(rootTarget.error().Text(), "check materialize file target must be inside destination: .");
  EXPECT_FALSE(CheckTreeTarget(dest, "x/.tw"));
  EXPECT_TRUE(ensureCheckLocalPathInside(dest, dest + "/a").ok());
  Err out = ensureCheckLocalPathInside(dest, dir / "other");
  EXPECT_EQ(out.Text(), "check materialize target escapes destination: " + (dir / "other"));
}

// A file that cannot be opened reads as an empty string, so tests that care about absence check
// for existence separately.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Using lstat reports a link's own mode, not that of what it points to. The mask drops the file
// type bits, so 0100644 compares as 0644.
mode_t permOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(CheckTreeWriters, ModesAndAncestorsThatAreNotFolders) {
  testing::TempDir dir;
  std::string dest = dir / "dest";
  // The destination does not exist yet, so this call has to create it along with both levels below
  // it.
  ASSERT_TRUE(defaultEnsureConfinedDir(dest, "a/b"));
  EXPECT_TRUE(fs::is_directory(dest + "/a/b"));
  // The written mode is reduced to one of two values. 0100744 lets only the owner execute and
  // still gives 0755, while a mode of 0 counts as a plain file and gives 0644.
  struct Case {
    std::string path;
    uint32_t mode;
    mode_t perm;
  } cases[] = {{"m0", 0, 0644}, {"x/exec", 0100755, 0755}, {"x/owner-exec", 0100744, 0755}, {"plain", 0100644, 0644}};
  for (const auto& c : cases) {
    // A reader is used up by a write, so each case gets a new one. The result is the number of
    // bytes written, 4 for "data".
    store::StringReader r("data");
    auto n = defaultWriteConfinedFile(dest, c.path, c.mode, r);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(*n, 4);
    EXPECT_EQ(permOf(dest + "/" + c.path), c.perm) << c.path;
  }

  // A link standing for a folder, pointing outside, and a file where a
  // folder is wanted.
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dest + "/link");
  { std::ofstream(dest + "/plainfile") << "x"; }
  // The error names the ancestor that stopped the walk, relative to the destination, and not the
  // full path asked for. The link leads to a real folder, so a check that followed links would
  // accept it.
  struct Bad {
    std::string path, err;
  } bad[] = {
      {"link/f", "refusing to traverse non-directory ancestor \"link\""},
      {"plainfile/f", "refusing to traverse non-directory ancestor \"plainfile\""},
  };
  for (const auto& b : bad) {
    store::StringReader r("data");
    auto w = defaultWriteConfinedFile(dest, b.path, 0100644, r);
    ASSERT_FALSE(w) << b.path;
    EXPECT_EQ(w.error().Text(), b.err);
    auto d = defaultEnsureConfinedDir(dest, b.path);
    ASSERT_FALSE(d) << b.path;
    EXPECT_EQ(d.error().Text(), b.err);
  }
  // Checking the outside folder as well as the error shows that nothing was created through the
  // link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  // A link at the file's own place is not written through.
  fs::create_symlink(dir / "outside/victim", dest + "/leaf");
  // The link's target does not exist, so an open that followed the link and created the file would
  // leave "victim" behind.
  store::StringReader r("data");
  EXPECT_FALSE(defaultWriteConfinedFile(dest, "leaf", 0100644, r));
  EXPECT_FALSE(fs::exists(dir / "outside/victim"));

  // The check tree's own writer, one descriptor per folder, refuses the same.
  auto dirs = checkTreeDirs::Open(dest);
  ASSERT_TRUE(dirs) << dirs.error().Text();
  for (const auto& c : cases) {
    // Write returns an Err, which is true on failure, so success is asserted with FALSE here; the
    // functions above return a Result, which is true on success. The "own/" prefix keeps these
    // files apart from those of the first loop.
    ASSERT_FALSE((*dirs)->Write("own/" + c.path, c.mode, "data"));
    EXPECT_EQ(permOf(dest + "/own/" + c.path), c.perm) << c.path;
  }
  for (const auto& b : bad) {
    Err w = (*dirs)->Write(b.path, 0100644, "data");
    EXPECT_EQ(w.Text(), b.err);
    EXPECT_EQ((*dirs)->Ensure(b.path).Text(), b.err);
  }
  EXPECT_TRUE((*dirs)->Write("leaf", 0100644, "data"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// Cached objects reach the tree byte for byte, from the read buffer or
// copied by the kernel past it; one that misses its hash writes nothing.
TEST(CheckTreeWriters, CachedObjectsSmallAndLarge) {
  testing::TempDir dir;
  auto cache = store::ObjectCache::New(dir / "cache");
  ASSERT_TRUE(cache) << cache.error().Text();
  auto dirs = checkTreeDirs::Open(dir / "dest");
  ASSERT_TRUE(dirs) << dirs.error().Text();
  std::string large(1 << 20, '\0');
  // The multiplier alone repeats every 256 bytes; adding i / 4099 shifts the pattern by one every
  // 4099 bytes. Offset 0 holds 0 and offset 8192 holds 1, so a block copied to the wrong place
  // shows up in the comparison.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  for (const std::string& data : {std::string("small\n"), large}) {
    SCOPED_TRACE(data.size());
    auto obj = cache->PutBytes(data);
    ASSERT_TRUE(obj) << obj.error().Text();
    const std::string name = "f" + std::to_string(data.size());
    // The result has two levels: an error for a failed operation, and a bool telling whether the
    // cached bytes matched their hash and were written.
    auto wrote = (*dirs)->WriteCached(name, 0100644, *cache, store::RawContentHash(data));
    ASSERT_TRUE(wrote) << wrote.error().Text();
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(readAll(dir / "dest" + "/" + name), data);

    auto path = cache->Path(store::RawContentHash(data));
    ASSERT_TRUE(path);
    // Adding the owner's write bit lets the truncating open below succeed even if the cache stores
    // its objects read-only.
    fs::permissions(*path, fs::perms::owner_write, fs::perm_options::add);
    { std::ofstream(*path, std::ios::trunc) << "damaged"; }
    // Damage is reported as false and not as an error, which leaves the caller free to fetch the
    // content again.
    wrote = (*dirs)->WriteCached("damaged/" + name, 0100644, *cache, store::RawContentHash(data));
    ASSERT_TRUE(wrote) << wrote.error().Text();
    EXPECT_FALSE(*wrote);
    EXPECT_FALSE(fs::exists(dir / "dest" + "/damaged/" + name));
  }
}

// ---- against the test server

class CheckTreeServer : public ::testing::Test {
 protected:
  // The order matters: the address is needed to dial, and the view wraps the client made from that
  // connection. The file under "/other" lies outside the view's account, so it must not turn up in
  // any expected tree.
  void SetUp() override {
    server_.model().AddUser({.username = "alice", .token = "tok-alice"});
    ASSERT_FALSE(server_.Start());
    auto c = Commit({{"/acme/src/a.c", {{"data", "int a;\n"}}},
                     {"/acme/src/lib/b.c", {{"data", "int b;\n"}, {"mode", 0100755}}},
                     {"/acme/docs/readme", {{"data", "read me\n"}}},
                     {"/acme/top.txt", {{"data", "top\n"}}},
                     {"/other/secret", {{"data", "not ours\n"}}}});
    tree_ = c["tree_id"];
    auto conn = rpc::dial(Context::Background().WithInsecure(true), server_.address());
    ASSERT_TRUE(conn) << conn.error().Text();
    grpc_ = std::make_unique<GrpcRepoClient>(*conn);
    view_ = std::make_unique<CheckTreeRepoClient>(grpc_.get(), "acme");
    auto cache = store::ObjectCache::New(dir_ / "cache");
    ASSERT_TRUE(cache);
    cache_ = std::make_unique<store::ObjectCache>(std::move(*cache));
  }
  // gtest's ASSERT macros need a void function, so a failed commit is recorded with EXPECT and a
  // null Json is returned.
  Json Commit(const Json& files) {
    auto r = server_.Control("content.commit", {{"files", files}});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Json();
  }
  // The settings stay on the server after the call, so they also apply to later runs in the same
  // test. A failed ASSERT here leaves only this helper, not the calling test.
  void Behave(const Json& b) { ASSERT_TRUE(server_.Control("content.behaviour", b)); }
  Context ctx() const { return Context::Background().WithInsecure(true).WithToken("tok-alice"); }
  // Without a fetcher the batch function is null, which makes the walk read files one at a time.
  // The empty writer is passed as it is, and the tree is the one from SetUp.
  Err Materialize(const std::vector<std::string>& prefixes, const std::string& dest, bool fetcher = true) {
    return MaterializeCheckTree(ctx(), view_.get(), cache_.get(), fetcher ? TransferFetchCheckBatch : nullptr, {},
                                tree_, prefixes, dest);
  }
  // "d path" and "f path perm content" lines of what lies below dest.
  static std::vector<std::string> Tree(const std::string& dest) {
    std::vector<std::string> out;
    if (!fs::exists(dest)) return out;
    for (auto& e : fs::recursive_directory_iterator(dest)) {
      std::string rel = fs::relative(e.path(), dest).generic_string();
      if (e.is_directory()) {
        out.push_back("d " + rel);
      } else {
        out.push_back(fmt::format("f {} {:o} {}", rel, permOf(e.path()), readAll(e.path())));
      }
    }
    // Directory iteration has no fixed order, so the lines are sorted; "d" sorts before "f", which
    // puts folders first.
    std::sort(out.begin(), out.end());
    return out;
  }

  testserver::TestServer server_;
  testing::TempDir dir_;
  std::string tree_;
  // The view keeps a raw pointer to this client. Members are destroyed in reverse order, so the
  // client must stay declared before the view.
  std::unique_ptr<GrpcRepoClient> grpc_;
  std::unique_ptr<CheckTreeRepoClient> view_;
  std::unique_ptr<store::ObjectCache> cache_;
};

TEST_F(CheckTreeServer, StreamAndWalkWriteTheSamePrefixes) {
  const std::vector<std::string> all = {"d docs", "d src", "d src/lib", "f docs/readme 644 read me\n",
                                        "f src/a.c 644 int a;\n", "f src/lib/b.c 755 int b;\n", "f top.txt 644 top\n"};
  struct Case {
    std::vector<std::string> prefixes, want;
  } cases[] = {
      {{}, all},
      {{"src/lib", "src"}, {"d src", "d src/lib", "f src/a.c 644 int a;\n", "f src/lib/b.c 755 int b;\n"}},
      // A file prefix gives the file and its parents, no folder in its place.
      {{"src/lib/b.c"}, {"d src", "d src/lib", "f src/lib/b.c 755 int b;\n"}},
      {{"top.txt", "docs"}, {"d docs", "f docs/readme 644 read me\n", "f top.txt 644 top\n"}},
  };
  int n = 0;
  // An empty mode leaves Checkout working; either refusal must lead to the directory walk with the
  // same result. The cache is shared by all rounds, and the first full run fills it, so later
  // rounds mainly compare how entries are found.
  for (std::string mode : {"", "unimplemented", "invalid_argument"}) {
    Behave({{"checkout_refusal", mode}});
    for (const auto& c : cases) {
      // The counter runs across both loops, giving 3 x 4 = 12 separate folders, so no run can pass
      // on files left by another.
      std::string dest = dir_ / ("dest" + std::to_string(n++));
      Err e = Materialize(c.prefixes, dest);
      ASSERT_FALSE(e) << mode << ": " << e.Text();
      EXPECT_EQ(Tree(dest), c.want) << "refusal " << mode << ", prefixes " << ::testing::PrintToString(c.prefixes);
    }
  }
}

TEST_F(CheckTreeServer, OnlyWhatTheCacheLacksIsFetched) {
  // Collects the include_content flag of each Checkout in call order, which tells an entries-only
  // stream from one that carries contents.
  auto checkouts = [&] {
    std::vector<bool> withContent;
    for (const auto& c : server_.journal().Entries("RepositoryService/Checkout")) {
      withContent.push_back(c.template Request<v1::CheckoutRequest>().include_content());
    }
    return withContent;
  };
  // Joins the paths of all batch reads, so the check does not depend on how files are split into
  // batches. The paths are in storage form, with the account in front.
  auto batchReads = [&] {
    std::vector<std::string> paths;
    for (const auto& c : server_.journal().Entries("RepositoryService/ReadFiles")) {
      auto req = c.template Request<v1::ReadFilesRequest>();
      for (const auto& p : req.paths()) paths.push_back(p);
    }
    return paths;
  };
  // Cold: the entries, then a stream of the contents.
  ASSERT_FALSE(Materialize({}, dir_ / "cold"));
  EXPECT_EQ(checkouts(), (std::vector<bool>{false, true}));
  // Warm: the entries alone.
  server_.journal().Clear();
  ASSERT_FALSE(Materialize({}, dir_ / "warm"));
  EXPECT_EQ(checkouts(), std::vector<bool>{false});
  EXPECT_TRUE(batchReads().empty());
  // One content gone: read in a batch, nothing else.
  auto gone = cache_->Path(store::RawContentHash("int b;\n"));
  ASSERT_TRUE(gone);
  fs::remove(*gone);
  server_.journal().Clear();
  ASSERT_FALSE(Materialize({}, dir_ / "one"));
  EXPECT_EQ(checkouts(), std::vector<bool>{false});
  EXPECT_EQ(batchReads(), std::vector<std::string>{"/acme/src/lib/b.c"});
  EXPECT_EQ(Tree(dir_ / "cold"), Tree(dir_ / "warm"));
  EXPECT_EQ(Tree(dir_ / "cold"), Tree(dir_ / "one"));
}

// A stream that yields nothing for a prefix is no error, and the prefix becomes a folder. The walk
// looks the prefix up in its parent's listing, so there its absence is noticed and fails the run.
TEST_F(CheckTreeServer, AMissingPrefixIsAnEmptyFolderOnlyThroughTheStream) {
  std::string dest = dir_ / "stream";
  ASSERT_FALSE(Materialize({"missing"}, dest));
  EXPECT_EQ(Tree(dest), std::vector<std::string>{"d missing"});
  Behave({{"checkout_refusal", "unimplemented"}});
  Err e = Materialize({"nope"}, dir_ / "walk");
  EXPECT_EQ(e.Text(), "check materialize path not found: nope");
}

// A link is refused whether met inside a prefix ("/src/link", as listed) or named as one
// ("src/link", as normalised). The last row shows that a stream breaking midway is reported,
// unlike a refusal, which switches to the walk.
TEST_F(CheckTreeServer, FailuresOfTheTreeAndItsContents) {
  auto withLink = Commit({{"/acme/src/link", {{"data", "a.c"}, {"symlink", true}}}});
  std::string linkTree = withLink["tree_id"];
  struct Case {
    std::string refusal;
    Json behaviour;
    std::string tree;
    std::vector<std::string> prefixes;
    std::string err;  // a prefix of the error's text
  } cases[] = {
      {"", {}, linkTree, {"src"}, "unsupported check tree entry kind for /src/link: symlink"},
      {"unimplemented", {}, linkTree, {"src"}, "unsupported check tree entry kind for /src/link: symlink"},
      {"unimplemented", {}, linkTree, {"src/link"}, "unsupported check tree entry kind for src/link: symlink"},
      {"break_after_first", {}, tree_, {}, "rpc error: code = Internal desc = stream broken"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Rows without switches may hold a null Json, so an object is made first. The refusal is set
    // every time because the previous row's value would otherwise remain.
    Json b = c.behaviour.is_object() ? c.behaviour : Json::object();
    b["checkout_refusal"] = c.refusal;
    Behave(b);
    std::string dest = dir_ / ("bad" + std::to_string(n++));
    Err e = MaterializeCheckTree(ctx(), view_.get(), cache_.get(), TransferFetchCheckBatch, {}, c.tree, c.prefixes,
                                 dest);
    ASSERT_TRUE(e) << c.err;
    EXPECT_EQ(e.Text().substr(0, c.err.size()), c.err) << e.Text();
  }
}

TEST_F(CheckTreeServer, CursorsThatComeBackEndTheListing) {
  // Small pages: the root of a tree with 5 entries needs several.
  v1::ListDirectoryRequest req;
  req.set_path("/");
  req.set_root_tree_id(tree_);
  req.set_page_size(1);
  // A cursor sent back at once, and two that take turns.
  for (const char* sw : {"list_cursor_repeat", "list_cursor_loop"}) {
    // Both switches are sent each round, so the one from the previous round is turned off. Two
    // alternating cursors each differ from the one just before, so catching them takes a memory of
    // earlier cursors.
    Json b = {{"list_cursor_repeat", false}, {"list_cursor_loop", false}};
    b[sw] = true;
    Behave(b);
    auto r = listCheckDirectoryAll(ctx(), *view_, req);
    ASSERT_FALSE(r) << sw;
    EXPECT_EQ(r.error().Text(), "directory pagination did not advance for /");
  }
  // With one entry per page, the three names below the account's root need several pages. The same
  // request now succeeds, so the failures above came from the cursors and not from the page size.
  Behave({{"list_cursor_repeat", false}, {"list_cursor_loop", false}});
  auto ok = listCheckDirectoryAll(ctx(), *view_, req);
  ASSERT_TRUE(ok) << ok.error().Text();
  std::vector<std::string> paths;
  for (const auto& e : *ok) paths.push_back(e.path());
  EXPECT_EQ(paths, (std::vector<std::string>{"/docs", "/src", "/top.txt"}));
  auto docs = lookupCheckTreeEntry(ctx(), *view_, tree_, "docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(docs->kind(), v1::ENTRY_KIND_DIRECTORY);
  // The message shows the cleaned path, "src/nope", not the text passed in.
  auto missing = lookupCheckTreeEntry(ctx(), *view_, tree_, "/src//nope/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "check materialize path not found: src/nope");
}

TEST_F(CheckTreeServer, ContentThatMissesItsHashNeverReachesTheTree) {
  std::string hash = store::RawContentHash("top\n");
  ASSERT_TRUE(server_.Control("content.corrupt_blob", {{"content_hash", hash}}));
  std::string dest = dir_ / "stream";
  Err e = Materialize({"top.txt"}, dest);
  // The length 34 is that of the expected text including its final blank; both must change
  // together.
  EXPECT_EQ(e.Text().substr(0, 34), "check tree content hash mismatch: ") << e.Text();
  EXPECT_FALSE(fs::exists(dest + "/top.txt"));
  Behave({{"checkout_refusal", "unimplemented"}});
  // Batch fetch and single reads verify contents in separate places and may word the failure
  // differently, so only the shared word is looked for.
  for (bool fetcher : {true, false}) {
    std::string walk = dir_ / (fetcher ? "walk-fetch" : "walk-read");
    Err w = Materialize({"top.txt"}, walk, fetcher);
    ASSERT_TRUE(w);
    EXPECT_NE(w.Text().find("mismatch"), std::string::npos) << w.Text();
    EXPECT_FALSE(fs::exists(walk + "/top.txt"));
  }
}

TEST_F(CheckTreeServer, ADamagedCacheObjectIsReadAgain) {
  std::string hash = store::RawContentHash("int a;\n");
  auto path = cache_->Path(hash);
  ASSERT_TRUE(path);
  // The cache has not stored this object yet, so its parent folder may not exist when the damaged
  // file is planted.
  fs::create_directories(fs::path(*path).parent_path());
  { std::ofstream(*path) << "damaged"; }
  Behave({{"checkout_refusal", "unimplemented"}});
  // A successful run repairs the cached object, as the last check of the loop shows. It must be
  // damaged again each round, or the second would simply read an intact copy.
  for (bool fetcher : {false, true}) {
    { std::ofstream(*path, std::ios::trunc) << "damaged"; }
    std::string dest = dir_ / (fetcher ? "fetch" : "read");
    ASSERT_FALSE(Materialize({"src/a.c"}, dest, fetcher));
    EXPECT_EQ(readAll(dest + "/src/a.c"), "int a;\n");
    EXPECT_EQ(readAll(*path), "int a;\n");
  }
}

// Each call lacks one input, and a blank string counts as missing. All three fail, so the relative
// folder "d" is not meant to be written.
TEST_F(CheckTreeServer, RequiredInputs) {
  EXPECT_EQ(MaterializeCheckTree(ctx(), nullptr, nullptr, nullptr, {}, tree_, {}, "d").Text(),
            "repository client is required");
  EXPECT_EQ(MaterializeCheckTree(ctx(), view_.get(), nullptr, nullptr, {}, " ", {}, "d").Text(),
            "root tree id is required");
  EXPECT_EQ(MaterializeCheckTree(ctx(), view_.get(), nullptr, nullptr, {}, tree_, {}, " ").Text(),
            "destination root is required");
  // No cache: the walk, each file read on its own, unverified.
  std::string dest = dir_ / "nocache";
  ASSERT_FALSE(MaterializeCheckTree(ctx(), view_.get(), nullptr, nullptr, {}, tree_, {"docs"}, dest));
  EXPECT_EQ(Tree(dest), (std::vector<std::string>{"d docs", "f docs/readme 644 read me\n"}));
}

}  // namespace
}  // namespace tw::agentd
