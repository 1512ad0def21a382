// A repository in memory for the shell's tests: files and folders at one
// commit, paged listings with scripted cursor faults, errors per method.
#ifndef TW_SHELL_FAKE_REPO_TEST_H_
#define TW_SHELL_FAKE_REPO_TEST_H_

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/coded_error.h"
#include "shell/shell.h"
#include "store/content_hash.h"

namespace tw::shell {

// Stands in for the server and the mutation layer in the shell's tests, with ShellFixture wiring
// the repository into a Shell that writes to string streams. Tests fill the maps through File and
// Dir, run lines, then inspect the output and the recorded calls. Each repository method records
// its name first, then returns a scripted failure if there is one, and only then answers from the
// maps. FakeMutator records edits without applying them to the repository, and the fixture does
// not install it.
class FakeRepo : public ShellRepo {
 public:
  // Sorted by path, so listings have a stable order and a numeric cursor means the same position
  // on the next call.
  std::map<std::string, v1::TreeEntry> entries;  // by path
  std::map<std::string, std::string> data;       // file bytes by path
  std::string head = "sha256:0123456789abcdef0123";
  // A failure stays until the test removes it, so every later call of that method fails too.
  std::map<std::string, Err> failures;           // method -> error
  std::string cursorFault;                       // "", "repeat", "cycle"
  std::vector<std::string> calls;
  // Must be above zero, since ReadContent advances by it.
  size_t streamChunk = 1 << 20;
  bool noEntry = false;  // ResolvePath answers without an entry

  void Dir(const std::string& path) {
    v1::TreeEntry e;
    e.set_path(path);
    e.set_name(path.substr(path.rfind('/') + 1));
    e.set_kind(v1::ENTRY_KIND_DIRECTORY);
    e.set_tree_id("tree-" + path);
    entries[path] = e;
    addParents(path);
  }
  void File(const std::string& path, const std::string& bytes) {
    v1::TreeEntry e;
    e.set_path(path);
    e.set_name(path.substr(path.rfind('/') + 1));
    e.set_kind(v1::ENTRY_KIND_FILE);
    e.set_mode(0100644);
    e.set_size(static_cast<int64_t>(bytes.size()));
    // ReadContent finds a file by the same hash function, so the two must agree.
    e.set_content_hash(store::RawContentHash(bytes));
    e.set_blob_id("blob-" + path);
    entries[path] = e;
    data[path] = bytes;
    addParents(path);
  }
  // Creates missing ancestors and leaves existing ones alone. For /acme/docs/q1 it adds
  // /acme/docs, and Dir calls back here to add /acme. The root is never stored.
  void addParents(std::string p) {
    for (;;) {
      auto slash = p.rfind('/');
      if (slash == 0 || slash == std::string::npos) return;
      p = p.substr(0, slash);
      if (entries.count(p) == 0) Dir(p);
    }
  }
  size_t Count(const std::string& method) const {
    size_t n = 0;
    for (const auto& c : calls) n += c == method;
    return n;
  }

  Result<v1::ResolvePathResponse> ResolvePath(const Context&, const v1::ResolvePathRequest& req) override {
    calls.push_back("ResolvePath");
    if (auto it = failures.find("ResolvePath"); it != failures.end()) return it->second;
    v1::ResolvePathResponse r;
    if (noEntry) return r;
    // The root has no entry in the map, so it is answered separately.
    if (req.path() == "/") {
      *r.mutable_entry() = madeUpDirectory("/");
      return r;
    }
    auto it = entries.find(req.path());
    if (it == entries.end()) return Err(StatusError(StatusCode::NotFound, "path " + req.path() + " not found"));
    *r.mutable_entry() = it->second;
    return r;
  }

  Err ListDirectory(const Context&, const v1::ListDirectoryRequest& req, v1::ListDirectoryResponse* out) override {
    calls.push_back("ListDirectory");
    if (auto it = failures.find("ListDirectory"); it != failures.end()) return it->second;
    std::vector<const v1::TreeEntry*> kids;
    // The root already ends in a slash; adding one would give "//" and match nothing.
    std::string prefix = req.path() == "/" ? "/" : req.path() + "/";
    if (req.path() != "/" && entries.count(req.path()) == 0) {
      return Err(StatusError(StatusCode::NotFound, "directory " + req.path() + " not found"));
    }
    for (const auto& [p, e] : entries) {
      // Direct children only: under /acme, /acme/docs counts, while /acme/docs/other has a further
      // slash after the prefix.
      if (p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos) kids.push_back(&e);
    }
    // The cursor is a decimal index into the children. With five children and pages of two, the
    // cursors are "2" and "4", and the last page has none.
    size_t start = req.cursor().empty() ? 0 : std::stoul(req.cursor());
    size_t page = static_cast<size_t>(req.page_size());
    v1::ListDirectoryResponse& r = *out;
    r.Clear();
    for (size_t i = start; i < kids.size() && i < start + page; i++) *r.add_entries() = *kids[i];
    if (start + page < kids.size()) {
      r.set_next_cursor(std::to_string(start + page));
      // From the second page on, the answer carries the cursor it was asked with, so a reader that
      // trusts it never advances.
      if (cursorFault == "repeat" && start > 0) r.set_next_cursor(req.cursor());
      // The third page points back to the second. This takes more than three pages' worth of
      // children: with pages of two and seven children the cursors run "2", "4", "2".
      if (cursorFault == "cycle" && start == 2 * page) r.set_next_cursor(std::to_string(page));
    }
    return {};
  }

  Result<v1::ReadFileResponse> ReadFile(const Context&, const v1::ReadFileRequest& req) override {
    calls.push_back("ReadFile");
    if (auto it = failures.find("ReadFile"); it != failures.end()) return it->second;
    auto it = data.find(req.path());
    if (it == data.end()) return Err(StatusError(StatusCode::NotFound, "file not found"));
    v1::ReadFileResponse r;
    r.set_data(it->second);
    return r;
  }

  Result<v1::Ref> GetRef(const Context&, const v1::GetRefRequest&) override {
    calls.push_back("GetRef");
    if (auto it = failures.find("GetRef"); it != failures.end()) return it->second;
    v1::Ref r;
    r.set_commit_id(head);
    return r;
  }

  Err ReadContent(const Context&, const std::string& hash, const std::function<Err(std::string_view)>& sink) override {
    calls.push_back("ReadContent");
    // Files with equal bytes share a hash, and the first by path is served. An empty file succeeds
    // without the sink being called, and an error from the sink ends the read.
    for (const auto& [p, bytes] : data) {
      if (store::RawContentHash(bytes) != hash) continue;
      for (size_t i = 0; i < bytes.size(); i += streamChunk) {
        if (Err e = sink(std::string_view(bytes).substr(i, streamChunk))) return e;
      }
      return {};
    }
    return Err(StatusError(StatusCode::NotFound, "blob not found"));
  }
};

class FakeMutator : public Mutator {
 public:
  struct Call {
    std::string op;
    std::vector<v1::FileEdit> edits;
    std::string path, data;
  };
  std::vector<Call> calls;
  MutationResult result{"abc123", "https://web.example/cs/abc123", "sha256:feedfacefeedface"};
  Err fail;

  Result<MutationResult> Apply(const Context&, const std::string& op, std::vector<v1::FileEdit> edits) override {
    // Recorded before the failure check, so a test can see what was attempted even when it fails.
    calls.push_back({op, std::move(edits), "", ""});
    if (fail) return fail;
    return result;
  }
  Result<MutationResult> WriteFile(const Context&, const std::string& path, std::string_view d) override {
    calls.push_back({"write", {}, path, std::string(d)});
    if (fail) return fail;
    return result;
  }
};

// A shell on a fake repository, writing into string streams.
struct ShellFixture {
  std::shared_ptr<FakeRepo> repo = std::make_shared<FakeRepo>();
  // Declared before the shell, which holds pointers to them, so they are destroyed after it.
  std::ostringstream out, err;
  Shell sh;

  ShellFixture(const std::string& root, const std::string& scope, bool scoped) {
    sh.stdout_ = &out;
    sh.stderr_ = &err;
    sh.repo = repo;
    sh.root = root;
    sh.cwd = root;
    sh.scope = scope;
    sh.scoped = scoped;
    // Copied once; changing the fake's head later does not by itself change the shell's commit.
    sh.commitID = repo->head;
    sh.outsideSliceError = [](const std::string& m, const std::string& h) { return UserError("outside_slice", m, h); };
  }
  // Runs one line; the error's text, or "" on success.
  std::string Run(const std::string& line) {
    // The flag that asks the shell to exit is dropped, so exit also gives "".
    auto r = sh.Exec(Context::Background(), line);
    return r ? "" : r.error().Text();
  }
  std::string TakeOut() {
    // Clearing the stream makes each call return only what was written since the last one; err
    // keeps accumulating.
    std::string s = out.str();
    out.str("");
    return s;
  }
};

}  // namespace tw::shell

#endif  // TW_SHELL_FAKE_REPO_TEST_H_
