// Git imports on the test server: the server-side import (it reads the
// source with git itself and streams its phases) and the records of local
// imports, whose commits the client publishes in batches.
#ifndef TW_TESTS_SERVER_GIT_IMPORT_H_
#define TW_TESTS_SERVER_GIT_IMPORT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::testserver {

class Model;
class TestServer;

// How the server-side import misbehaves, for tests of the client's
// reconnects. Counts of calls are used up call by call.
struct ImportBehaviour {
  // End the stream with `dropCode` after this many commits were published
  // in one call, for the next `dropTimes` calls.
  int dropAfterCommits = 0;
  int dropTimes = 0;
  std::string dropCode = "Unavailable";
  // After this many commits published in one call, say "working" and then
  // nothing until the client goes, for the next `silentTimes` calls.
  int silentAfterCommits = 0;
  int silentTimes = 0;
  // Every call first says "waiting".
  bool waiting = false;
  // The stream ends without a result.
  bool noResult = false;

  Json ToJSON() const;
  static Result<ImportBehaviour> FromJSON(const Json& doc, const ImportBehaviour& base);
};

// One imported Git commit and the commit it became.
struct ImportedCommit {
  std::string gitCommitID;
  std::string nativeCommitID;
  std::string message;
  int position = 0;
};

// Imports of one authoring slice, mount and source (and, for the
// server-side road, mode): what earlier calls completed.
struct ImportRecord {
  std::string key;
  std::vector<std::string> importIDs;  // every id BeginGitImport gave it
  std::vector<ImportedCommit> commits;  // in the order they landed
  std::map<std::string, size_t> byGitID;
  int lastPosition = 0;
  bool complete = false;
};

class GitImports {
 public:
  explicit GitImports(Model&) {}

  ImportBehaviour Behaviour();
  void SetBehaviour(ImportBehaviour b);
  // Takes one use of the switches for a new server-side call.
  ImportBehaviour TakeCallBehaviour();

  // Held by a server-side call for its whole import.
  std::mutex& KeyLock(const std::string& key);

  std::mutex mu;  // guards the records
  std::map<std::string, ImportRecord> records;
  std::map<std::string, std::string> keyOfID;  // import id -> record key
  int nextID = 1;

 private:
  std::mutex behaviourMu_;
  ImportBehaviour behaviour_;
  std::mutex locksMu_;
  std::map<std::string, std::unique_ptr<std::mutex>> keyLocks_;
};

GitImports& Imports(TestServer& server);

// BeginGitImport, ImportGitCommitBatch and CompleteGitImport (called by
// RegisterGitImportService).
void RegisterLocalGitImportHandlers(TestServer& server);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_GIT_IMPORT_H_
