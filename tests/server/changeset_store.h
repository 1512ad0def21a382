// The test server's changesets (changeset_service.cc), for other parts of
// the server that carry changesets (dependency trees): one store, so
// GetChangeset and DiffChangeset see every changeset however it came in.
#ifndef TW_TESTS_SERVER_CHANGESET_STORE_H_
#define TW_TESTS_SERVER_CHANGESET_STORE_H_

namespace tarnwick::core::v1 {
class Changeset;
}  // namespace tarnwick::core::v1

namespace tw::testserver {

class Model;

// Stores (or replaces) a changeset with the defaults changeset.put applies:
// a handle from the id, changed paths from the edits, the last patchset as
// the current one. The caller holds the model's lock or none.
void StoreChangeset(Model& m, tarnwick::core::v1::Changeset cs);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_CHANGESET_STORE_H_
