/*
 * Pins down how a build's paths are cleaned, how its inputs are confined and hashed, and how
 * exactly those inputs are copied. The path and family tests work on strings alone; the others
 * share a fixture that lays out a small workspace on disk before each test, so a test may change
 * its tree freely. The copy tests first resolve an image, then hand its root, files and digests to
 * copyContext, which must meet the same content again. Case tables compare error texts word for
 * word, so rewording a message means changing its row too.
 */
#include "checkexec/build_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_tmpdir.h"
#include "store/content_hash.h"

namespace tw::checkexec {
namespace {

TEST(BuildContextTest, CleanContextRel) {
  struct Case {
    std::string path;
    bool allowDot;
    std::string want;  // the clean path, or the error text
  };
  // A ".." segment is refused even where the path would stay inside: a/b/../c would clean to a/c
  // and still fails. Backslashes count as slashes, so \abs is absolute, while the message quotes
  // the path as written with each backslash doubled. The NUL case needs its explicit length of 3,
  // or the string would end after "a".
  const Case cases[] = {
      {"Dockerfile", false, "Dockerfile"},
      {"  ci//./docker/Dockerfile ", false, "ci/docker/Dockerfile"},
      {"ci\\Dockerfile", false, "ci/Dockerfile"},
      {"a/b/../c", true, "build path \"a/b/../c\" escapes build context"},
      {".", true, "."},
      {"./", true, "."},
      {".", false, "build path \".\" must name a file"},
      {"a/..", false, "build path \"a/..\" escapes build context"},
      {"../x", true, "build path \"../x\" escapes build context"},
      {"a\\..\\..\\x", true, "build path \"a\\\\..\\\\..\\\\x\" escapes build context"},
      {"/etc/passwd", true, "build path \"/etc/passwd\" must be relative to build context"},
      {"\\abs", true, "build path \"\\\\abs\" must be relative to build context"},
      {"   ", true, "build path is empty"},
      {"a\nb", true, "build path \"a\\nb\" contains control characters"},
      {"a\rb", true, "build path \"a\\rb\" contains control characters"},
      {std::string("a\0b", 3), true, "build path \"a\\x00b\" contains control characters"},
  };
  for (const Case& c : cases) {
    auto got = cleanContextRel(c.path, c.allowDot);
    EXPECT_EQ(got.ok() ? *got : got.error().Text(), c.want) << c.path;
  }
}

TEST(BuildContextTest, FamilyChangesWithScopePlaceAndDockerfileOnly) {
  std::string base = builtImageFamily("slice-1", "/ci/img", "Dockerfile");
  ASSERT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The family is the first 16 digits after the hash's seven-character prefix. Scope, folder and
  // Dockerfile are joined by NUL bytes, with the folder's leading slash dropped: 7 + 1 + 6 + 1 +
  // 10 = 25 bytes, a length that must be given because a plain C string would stop at the first
  // NUL.
  EXPECT_EQ(base, store::RawContentHash(std::string("slice-1\0ci/img\0Dockerfile", 25)).substr(7, 16));
  // The logical folder's spellings of one place give one family.
  EXPECT_EQ(builtImageFamily("slice-1", "ci/img/", "Dockerfile"), base);
  EXPECT_EQ(builtImageFamily("", "/", "Dockerfile"), builtImageFamily("", ".", "Dockerfile"));
  // The second case names the same Dockerfile as the base, ci/img/Dockerfile, but splits it
  // elsewhere; the separator between folder and Dockerfile keeps the two apart.
  for (const auto& other : {builtImageFamily("slice-2", "/ci/img", "Dockerfile"),
                            builtImageFamily("slice-1", "/ci", "img/Dockerfile"),
                            builtImageFamily("slice-1", "/ci/img", "build/Dockerfile"),
                            builtImageFamily("slice-1ci", "img", "Dockerfile")}) {
    EXPECT_NE(other, base);
  }
}

namespace fs = std::filesystem;

// The mode is set by chmod after the write, so the umask has no say and rewriting an existing file
// also resets its mode. The temporary stream closes at the end of its statement, so the bytes are
// on file before the function returns.
void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A workspace with the build context ci/img: a Dockerfile, a source folder
// with an executable and a link inside the context, and files outside the
// context the build must never see.
class BuildTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put(ws_ / "ci/img/Dockerfile", "FROM alpine:3\nCOPY . /src\n");
    put(ws_ / "ci/img/src/main.c", "int main(){}\n");
    put(ws_ / "ci/img/src/run.sh", "#!/bin/sh\n", 0755);
    // The first argument is stored as the link's text and is read relative to src, the folder
    // holding the link.
    fs::create_symlink("main.c", ws_ / "ci/img/src/link.c");
    put(ws_ / "ci/img/notes.txt", "not an input\n");
    put(ws_ / "secret.txt", "outside\n");
  }
  checks::ImageBuild build(std::vector<std::string> inputs, std::string dockerfile = "Dockerfile") {
    return checks::ImageBuild{"/ci/img", std::move(dockerfile), std::move(inputs), {}};
  }
  Result<builtImage> resolve(std::vector<std::string> inputs, std::string scope = "") {
    return resolveBuiltImage(ws_.path(), scope, build(std::move(inputs)));
  }
  std::string ctx(const std::string& rel) { return ws_ / ("ci/img/" + rel); }
  testing::TempDir ws_;
};

TEST_F(BuildTreeTest, ResolvesTagFamilyAndFiles) {
  auto img = resolve({"src"});
  ASSERT_TRUE(img.ok()) << img.error().Text();
  // The Dockerfile is an input although only src was asked for, and byte order puts its capital D
  // before the lower-case names.
  EXPECT_EQ(img->files, (std::vector<std::string>{"Dockerfile", "src/link.c", "src/main.c", "src/run.sh"}));
  EXPECT_EQ(img->dockerfile, "Dockerfile");
  // canonical drops the trailing slash of ctx("") and resolves links in the path of the temporary
  // folder itself, as the resolved root does.
  EXPECT_EQ(img->root, fs::canonical(ctx("")).string());
  // The digest input, spelled out.
  auto sha = [](const std::string& s) { return store::RawContentHash(s).substr(7); };
  // A header line and the Dockerfile's place come first, then one line per input in the order of
  // files: kind, digest, path. The link contributes the hash of its target text "main.c", not of
  // the file it leads to. Any change to this layout gives every image a new tag.
  std::string text = "tarnwick-ci build v1\ndockerfile Dockerfile\n";
  text += "file " + sha("FROM alpine:3\nCOPY . /src\n") + " Dockerfile\n";
  text += "link " + sha("main.c") + " src/link.c\n";
  text += "file " + sha("int main(){}\n") + " src/main.c\n";
  text += "exec " + sha("#!/bin/sh\n") + " src/run.sh\n";
  EXPECT_EQ(img->Family, builtImageFamily("", "/ci/img", "Dockerfile"));
  EXPECT_EQ(img->Tag, "tarnwick-ci/build-" + img->Family + ":" + sha(text).substr(0, 24));

  // Inputs: "." takes everything once, the Dockerfile alone without inputs,
  // a folder and a file inside it list the file once.
  auto all = resolve({".", "Dockerfile", "src/main.c"});
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(all->files,
            (std::vector<std::string>{"Dockerfile", "notes.txt", "src/link.c", "src/main.c", "src/run.sh"}));
  auto alone = resolve({});
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(alone->files, (std::vector<std::string>{"Dockerfile"}));
  // Inputs are cleaned before duplicates are dropped, so "./src/main.c" and "src/main.c" count as
  // one file already covered by src.
  auto nested = resolve({"src", "src/main.c", "./src/main.c"});
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->files, img->files);
}

TEST_F(BuildTreeTest, WhatChangesTheTagAndWhatTheFamily) {
  auto base = resolve({"src"});
  ASSERT_TRUE(base.ok()) << base.error().Text();
  struct Case {
    std::string what;
    std::function<void()> change, undo;
    bool familyChanges;
  };
  // Each change is as small as it can be: the new byte keeps the file's length at 13, 0744 adds
  // only the owner's execute bit and so turns the kind from file to exec, and "./main.c" reaches
  // the same file as "main.c" with different link text.
  const Case cases[] = {
      {"a byte", [&] { put(ctx("src/main.c"), "int main(){}\r"); },
       [&] { put(ctx("src/main.c"), "int main(){}\n"); }, false},
      {"an execute bit", [&] { ::chmod(ctx("src/main.c").c_str(), 0744); },
       [&] { ::chmod(ctx("src/main.c").c_str(), 0644); }, false},
      {"a link target", [&] { fs::remove(ctx("src/link.c")); fs::create_symlink("./main.c", ctx("src/link.c")); },
       [&] { fs::remove(ctx("src/link.c")); fs::create_symlink("main.c", ctx("src/link.c")); }, false},
  };
  for (const auto& c : cases) {
    c.change();
    auto got = resolve({"src"});
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().Text();
    EXPECT_NE(got->Tag, base->Tag) << c.what;
    EXPECT_EQ(got->Family, base->Family) << c.what;
    // Undoing must bring the old tag back, which shows that the tag depends on content and not on
    // file times; it also lets the next case start from the same base.
    c.undo();
    auto again = resolve({"src"});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Tag, base->Tag) << c.what;
  }
  // Another scope, Dockerfile place or context: another family.
  auto scoped = resolve({"src"}, "slice-9");
  ASSERT_TRUE(scoped.ok());
  EXPECT_NE(scoped->Family, base->Family);
  // The second Dockerfile has the same text as the first, so the new family comes from its place
  // alone.
  put(ctx("docker/Dockerfile"), "FROM alpine:3\nCOPY . /src\n");
  auto moved = resolveBuiltImage(ws_.path(), "", build({"src"}, "docker/Dockerfile"));
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_NE(moved->Family, base->Family);
  // The wider context picks the same files on disk through longer relative paths, yet counts as
  // another build.
  auto wider = resolveBuiltImage(ws_.path(), "", checks::ImageBuild{"/ci", "img/Dockerfile", {"img/src"}, {}});
  ASSERT_TRUE(wider.ok()) << wider.error().Text();
  EXPECT_NE(wider->Family, base->Family);
}

TEST_F(BuildTreeTest, ConfinementRefusals) {
  fs::create_directories(ctx("sub"));
  put(ctx("sub/f"), "f");
  fs::create_symlink("sub", ctx("dirlink"));
  // From ci/img, two steps up reach the workspace root and the third leaves it. That is why the
  // Dockerfile case below reports a climb above the workspace root, while the input case is
  // refused on the target's text.
  fs::create_symlink("../../../secret.txt", ctx("up"));
  fs::create_symlink("/etc/passwd", ctx("abs"));
  fs::create_symlink("../../..", ctx("outlink"));
  fs::create_symlink("outlink/secret.txt", ctx("climb"));
  fs::create_symlink("missing/file", ctx("dangling"));
  // The name ci/img2 begins with ci/img, so a confinement test that compared bare string prefixes
  // would let this link through.
  fs::create_symlink("../img2", ctx("sibling"));
  fs::create_directories(ws_ / "ci/img2");
  // Opening a pipe for reading normally blocks until a writer appears, so a resolver that opened
  // it before checking its mode would hang here. The one in deep is found by walking a folder, not
  // by name.
  ASSERT_EQ(::mkfifo(ctx("pipe").c_str(), 0644), 0);
  fs::create_directories(ctx("deep"));
  ASSERT_EQ(::mkfifo(ctx("deep/pipe").c_str(), 0644), 0);
  put(ctx("plain"), "p");

  struct Case {
    std::vector<std::string> inputs;
    std::string dockerfile;
    std::string want;  // error text, or "" for success
  };
  // The input dirlink/f would land on sub/f inside the context and is still refused, because
  // folders above an input must be real. A dangling link is accepted as long as its target stays
  // inside, since only the target text is hashed.
  const Case cases[] = {
      {{"dirlink/f"}, "Dockerfile", "build input dirlink/f traverses symlink directory dirlink"},
      {{"plain/x"}, "Dockerfile", "build input plain/x parent plain is not a directory"},
      {{"up"}, "Dockerfile", "symlink up target \"../../../secret.txt\" escapes build context"},
      {{"abs"}, "Dockerfile", "symlink abs has absolute target \"/etc/passwd\" outside build context"},
      {{"sibling"}, "Dockerfile", "symlink sibling target \"../img2\" escapes build context"},
      {{"pipe"}, "Dockerfile", "build input pipe has unsupported file mode"},
      {{"deep"}, "Dockerfile", "build input deep/pipe has unsupported file mode"},
      {{"gone"}, "Dockerfile", "build input ci/img/gone is not in the tree"},
      {{"gone/x"}, "Dockerfile", "build input ci/img/gone/x is not in the tree"},
      {{"../secret.txt"}, "Dockerfile", "build path \"../secret.txt\" escapes build context"},
      {{"/etc"}, "Dockerfile", "build path \"/etc\" must be relative to build context"},
      {{"a\nb"}, "Dockerfile", "build path \"a\\nb\" contains control characters"},
      {{}, "Missing", "build input ci/img/Missing is not in the tree"},
      {{}, "src", "dockerfile src must be a regular file"},
      {{}, "pipe", "dockerfile pipe must be a regular file"},
      {{}, "up", "dockerfile up escapes build context: \"up\" climbs above the workspace root"},
      {{}, "dirlink/f", "build input dirlink/f traverses symlink directory dirlink"},
      {{"dangling"}, "Dockerfile", ""},
  };
  for (const auto& c : cases) {
    auto got = resolveBuiltImage(ws_.path(), "", build(c.inputs, c.dockerfile));
    EXPECT_EQ(got.ok() ? "" : got.error().Text(), c.want) << c.dockerfile << " " << ::testing::PrintToString(c.inputs);
  }
  // "climb" passes the lexical test (outlink/secret.txt) but following it
  // leaves the context.
  auto climb = resolve({"climb"});
  ASSERT_FALSE(climb.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(climb.error().Text().rfind("symlink climb escapes build context: ", 0), 0u) << climb.error().Text();
  // A folder input holding a link that leaves the context.
  fs::create_directories(ctx("tree"));
  // One folder deeper than "up", the same target text does reach the real secret.txt: three steps
  // up from ci/img/tree is the workspace root.
  fs::create_symlink("../../../secret.txt", ctx("tree/out"));
  auto walked = resolve({"tree"});
  ASSERT_FALSE(walked.ok());
  EXPECT_EQ(walked.error().Text(), "symlink tree/out target \"../../../secret.txt\" escapes build context");
}

// Lists a folder: "path kind [target]" per entry, folders left out.
std::vector<std::string> listing(const std::string& root) {
  std::vector<std::string> out;
  // The iterator does not descend into linked folders by default, and lstat below looks at the
  // link itself, so a copied link is listed as a link.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      out.push_back(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path());
      std::string body((std::istreambuf_iterator<char>(in)), {});
      out.push_back(rel + " " + ((st.st_mode & 0111) ? "x " : "- ") + body);
    }
  }
  // Directory order is unspecified; sorting makes the listing comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(BuildTreeTest, CopyHoldsExactlyTheInputs) {
  fs::create_symlink("missing", ctx("src/dangling"));
  auto img = resolve({"src"});
  ASSERT_TRUE(img.ok()) << img.error().Text();
  testing::TempDir dest;
  // An Err tests true when it holds an error, so false here means the copy succeeded.
  ASSERT_FALSE(copyContext(img->root, dest.path(), img->files, &img->digests));
  EXPECT_EQ(listing(dest.path()),
            (std::vector<std::string>{"Dockerfile - FROM alpine:3\nCOPY . /src\n", "src/dangling -> missing",
                                      "src/link.c -> main.c", "src/main.c - int main(){}\n", "src/run.sh x #!/bin/sh\n"}));
}

TEST_F(BuildTreeTest, CopyRefusals) {
  auto img = resolve({"src"});
  ASSERT_TRUE(img.ok()) << img.error().Text();
  {
    // Changed between the hash and the copy: the image would not match its tag.
    put(ctx("src/main.c"), "int main(){return 1;}\n");
    testing::TempDir dest;
    Err e = copyContext(img->root, dest.path(), img->files, &img->digests);
    EXPECT_EQ(e.Text(), "copy build input src/main.c: its content changed after the build context was hashed");
    // Put back because src/main.c is copied before src/run.sh, and the last block would otherwise
    // stop at the changed content and never reach the pipe.
    put(ctx("src/main.c"), "int main(){}\n");
  }
  {
    // A destination folder that is a link, and a link's place already taken.
    testing::TempDir dest, elsewhere;
    fs::create_symlink(elsewhere.path(), dest / "src");
    Err e = copyContext(img->root, dest.path(), {"src/main.c"});
    EXPECT_EQ(e.Text(), "copy build input src/main.c: build destination path src is not a real directory");
    // Nothing may have been written through the linked folder before the refusal.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    // Removes the link, not the folder it points to, so that put can make a real src holding a
    // file where the link should go.
    fs::remove(dest / "src");
    put(dest / "src/link.c", "x");
    e = copyContext(img->root, dest.path(), {"src/link.c"});
    EXPECT_EQ(e.Text(), "copy build input src/link.c: destination src/link.c already exists");
  }
  {
    // A source input turned into a pipe after resolving: no hang.
    fs::remove(ctx("src/run.sh"));
    ASSERT_EQ(::mkfifo(ctx("src/run.sh").c_str(), 0755), 0);
    testing::TempDir dest;
    Err e = copyContext(img->root, dest.path(), img->files, &img->digests);
    EXPECT_EQ(e.Text(), "copy build input src/run.sh: unsupported file mode for src/run.sh");
  }
  Err e = copyContext(ws_ / "nowhere", ws_.path(), {"x"});
  EXPECT_EQ(e.Text().rfind("resolve build source root: ", 0), 0u) << e.Text();
}

}  // namespace
}  // namespace tw::checkexec
