/*
 * Runs CheckTreeShape over tables of edits against small in-memory trees and compares the code and
 * message of each refusal. The trees come from a list of files, answered through ListedTreeLookup,
 * with a counter on the kind lookups. One table covers clashes between files and folders, another
 * covers sources that must be there when their edit comes. The last test looks at the hints and at
 * how many lookups a large change costs.
 */
#include "store/tree_shape.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::store {
namespace {

namespace v1 = tarnwick::core::v1;

// The target comes before the source: edit("rename", "/a/g.txt", "/a/f.txt") moves f.txt to g.txt.
v1::FileEdit edit(const std::string& op, const std::string& path, const std::string& from = "") {
  v1::FileEdit e;
  e.set_op(op);
  e.set_path(path);
  e.set_old_path(from);
  return e;
}

// A base tree of files (folders implied), asked like the server is.
TreeLookup treeOf(const std::vector<std::string>& files, int* asked) {
  auto all = std::make_shared<std::map<std::string, v1::TreeEntry>>();
  for (const auto& f : files) {
    v1::TreeEntry e;
    e.set_path(f);
    e.set_kind(v1::ENTRY_KIND_FILE);
    (*all)[f] = e;
    // Adds an entry for each folder above the file, since ListedTreeLookup reports a path without
    // an entry as not there. "/a/d/x" brings in "/a/d" and "/a".
    for (size_t s = f.rfind('/'); s != std::string::npos && s > 0; s = f.rfind('/', s - 1)) {
      v1::TreeEntry d;
      d.set_path(f.substr(0, s));
      d.set_kind(v1::ENTRY_KIND_DIRECTORY);
      (*all)[d.path()] = d;
    }
  }
  TreeLookup remote;
  // Outside "/a" nothing exists, so the paths of a case belong under "/a".
  remote.kind = [](const std::string&) -> Result<TreeKind> { return TreeKind::kNone; };
  remote.below = [](const std::string&) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  TreeLookup listed = ListedTreeLookup("/a", all.get(), remote);
  // Keep the listing alive with the lookup and count what is asked.
  TreeLookup t;
  // Capturing `all` keeps the map alive, as `listed` holds only a raw pointer to it. Only kind is
  // counted, not below.
  t.kind = [all, listed, asked](const std::string& p) {
    ++*asked;
    return listed.kind(p);
  };
  t.below = [all, listed](const std::string& p) { return listed.below(p); };
  return t;
}

// Each case checks the exact message, and with it which of several possible obstacles is named.
// For the folder "/a/d" that is the first path in sorted order that the change does not remove:
// "/a/d/x", or "/a/d/y" once x is deleted.
TEST(TreeShape, FilesAndFoldersNeverShareAPath) {
  const std::vector<std::string> base = {"/a/f.txt", "/a/d/x", "/a/d/y", "/a/e/z"};
  struct Case {
    const char* name;
    std::vector<v1::FileEdit> edits;
    std::string message;  // empty: the shape holds
  };
  // Sources named here are in the base, so a refusal comes from the shape check and not from a
  // missing path. The case where f.txt moves to "/a/f.txt/y" passes because the rename's source
  // counts as removed when the walk meets it above the target.
  const Case cases[] = {
      {"a new file beside", {edit("upsert", "/a/g.txt")}, ""},
      {"below a file", {edit("upsert", "/a/f.txt/x")}, "cannot put /a/f.txt/x below the file /a/f.txt"},
      {"deep below a file", {edit("mkdir", "/a/f.txt/p/q")}, "cannot put /a/f.txt/p/q below the file /a/f.txt"},
      {"a file over a folder", {edit("upsert", "/a/d")},
       "cannot put a file at /a/d, where the folder /a/d holds /a/d/x"},
      {"a folder over a file", {edit("mkdir", "/a/f.txt")},
       "cannot make the folder /a/f.txt, where the file /a/f.txt is"},
      {"a folder moved over a file", {edit("rename", "/a/f.txt", "/a/e")},
       "cannot make the folder /a/f.txt, where the file /a/f.txt is"},
      {"a file moved into its own place", {edit("rename", "/a/f.txt/y", "/a/f.txt")}, ""},
      {"a file copied below a file", {edit("copy", "/a/f.txt/y", "/a/e/z")},
       "cannot put /a/f.txt/y below the file /a/f.txt"},
      {"the file deleted first", {edit("delete", "/a/f.txt"), edit("upsert", "/a/f.txt/x")}, ""},
      {"the folder deleted whole", {edit("upsert", "/a/d"), edit("delete", "/a/d")}, ""},
      {"the folder emptied file by file", {edit("upsert", "/a/d"), edit("delete", "/a/d/x"), edit("delete", "/a/d/y")},
       ""},
      {"the folder emptied but for one", {edit("upsert", "/a/d"), edit("delete", "/a/d/x")},
       "cannot put a file at /a/d, where the folder /a/d holds /a/d/y"},
      {"a file and a path below it in one change", {edit("upsert", "/a/n"), edit("upsert", "/a/n/o")},
       "cannot put a file at /a/n and /a/n/o below it in one change"},
      {"a file and a folder of one name", {edit("upsert", "/a/n"), edit("mkdir", "/a/n")},
       "cannot put a file and a folder at /a/n in one change"},
      {"a name that begins like a file's", {edit("upsert", "/a/f.txt.bak/x")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    // A fresh tree for each case, so nothing carries over from one to the next.
    Err e = CheckTreeShape(c.edits, treeOf(base, &asked));
    if (c.message.empty()) {
      EXPECT_FALSE(e) << e.Text();
      continue;
    }
    auto coded = AsError(e);
    // Stops the test when the edits were wrongly accepted, as the lines after it dereference the
    // error.
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->Code, "file_folder_clash");
    EXPECT_EQ(coded->Message, c.message);
  }
}

// The edits apply in order: a delete, or a move or copy source, must name
// what is there at that point of the change.
TEST(TreeShape, SourcesAreThereWhenTheirEditComes) {
  const std::vector<std::string> base = {"/a/f.txt", "/a/d/x"};
  struct Case {
    const char* name;
    std::vector<v1::FileEdit> edits;
    // An accepted case has to pass the shape check as well, because CheckTreeShape runs both.
    std::string missing;  // empty: accepted
  };
  // In the case that moves "/a/d" to "/a/e" and then takes "/a/e/x", the path is traced back
  // through the first move to "/a/d/x", which the base holds. In the case that writes
  // "/a/n/big.txt", the folder "/a/n" counts as there because something was made below it.
  const Case cases[] = {
      {"delete of a missing path", {edit("delete", "/a/nope")}, "/a/nope"},
      {"move of a missing path", {edit("rename", "/a/z.txt", "/a/nonexistent.txt")}, "/a/nonexistent.txt"},
      {"copy of a missing path", {edit("copy", "/a/z.txt", "/a/nope")}, "/a/nope"},
      {"written, then deleted", {edit("upsert", "/a/big.txt"), edit("delete", "/a/big.txt")}, ""},
      {"written, then moved", {edit("upsert", "/a/n/big.txt"), edit("rename", "/a/m", "/a/n")}, ""},
      {"deleted, then deleted again", {edit("delete", "/a/f.txt"), edit("delete", "/a/f.txt")}, "/a/f.txt"},
      {"a folder deleted, then a file in it", {edit("delete", "/a/d"), edit("delete", "/a/d/x")}, "/a/d/x"},
      {"moved away, then moved again", {edit("rename", "/a/g.txt", "/a/f.txt"), edit("rename", "/a/h", "/a/f.txt")},
       "/a/f.txt"},
      {"moved, then its new place moved", {edit("rename", "/a/e", "/a/d"), edit("rename", "/a/k", "/a/e/x")}, ""},
      {"copied, a missing file below the copy", {edit("copy", "/a/e", "/a/d"), edit("delete", "/a/e/y")}, "/a/e/y"},
      {"a folder made by a file below it", {edit("upsert", "/a/p/q.txt"), edit("delete", "/a/p")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    Err e = CheckTreeShape(c.edits, treeOf(base, &asked));
    if (c.missing.empty()) {
      EXPECT_FALSE(e) << e.Text();
      continue;
    }
    auto coded = AsError(e);
    ASSERT_TRUE(coded) << e.Text();
    EXPECT_EQ(coded->Code, "path_not_found");
    EXPECT_EQ(coded->Message, "path " + c.missing + " does not exist");
  }
}

TEST(TreeShape, HintsNameThePathInTheWayAndFoldersAreAskedOnce) {
  int asked = 0;
  // The obstacle is a file of the base, so the hint function receives its path and not the path
  // being written.
  Err e = CheckTreeShape({edit("upsert", "/a/f.txt/x")}, treeOf({"/a/f.txt"}, &asked),
                         [](const std::string& p) { return "Remove " + p + " first."; });
  ASSERT_TRUE(AsError(e));
  EXPECT_EQ(AsError(e)->Hint, "Remove /a/f.txt first.");
  // Both paths come from the change, so the fixed hint is expected although a hint function is
  // given.
  e = CheckTreeShape({edit("upsert", "/a/n"), edit("upsert", "/a/n/o")}, treeOf({}, &asked),
                     [](const std::string& p) { return "Remove " + p + " first."; });
  EXPECT_EQ(AsError(e)->Hint, "Choose another path for one of them.");

  // Many files in one folder: the folders above are settled once.
  std::vector<v1::FileEdit> many;
  for (int i = 0; i < 100; i++) many.push_back(edit("upsert", "/a/d/new" + std::to_string(i)));
  // The earlier calls counted into the same variable.
  asked = 0;
  EXPECT_FALSE(CheckTreeShape(many, treeOf({"/a/d/x"}, &asked)));
  // Each of the 100 files is asked about once, and "/a/d" once for all of them, which makes 101.
  // Asking for the folder again with every file would come to 200.
  EXPECT_LE(asked, 102);
}

}  // namespace
}  // namespace tw::store
