// Receiving the checkout stream: header first (where it may stop at a
// cached listing or restart without naming one), then entries, contents
// and removed paths, then the listing is assembled and cached.
#include "store/checkout.h"

#include "base/repo_path.h"
#include "base/terminal_text.h"
#include "proto/core/v1/repository.pb.h"
#include "store/checkout_messages.h"

namespace tw::store {
namespace {

// kDone means the checkoutState holds the final answer; kRestart means it must be thrown away and
// the call made again.
enum class Step { kDone, kRestart };

// One attempt's state, made anew for each attempt so that nothing from an abandoned stream mixes
// into the next. In delta mode `out.entries` holds only the changes until they are merged at the
// end of receiveOnce.
struct checkoutState {
  receivedCheckout out;
  bool sawHeader = false;
  bool deltaMode = false;
  bool stoppedEarly = false;
  std::vector<std::string> removed;
};

// The definition and the commit say which listing this is, so neither a cached nor a streamed one
// is returned without them. Checking the header flag alone would let an empty header through.
bool headerComplete(const checkoutState& s) {
  return s.sawHeader && s.out.slice.has_definition() && !s.out.commitID.empty();
}

// Cancel also finishes the call, so the caller returns its own error or result afterwards and must
// not look to Finish for one.
void endEarly(CheckoutMessages& stream) { stream.Cancel(); }

// Only a listing every reader takes is kept: a path that is not rooted and
// clean or breaks the repository path rule is refused
// where the listing is used, and a cached copy would be served (and built
// on by deltas) after the server mended it.
bool cacheable(const Listing& entries) {
  // One bad entry keeps the whole listing out of the cache: "/alice/a" can pass, while "" and
  // "alice/a" fail before CheckRepoPath is asked. An empty listing passes.
  for (const auto& e : entries) {
    const std::string& p = e.path();
    if (p.empty() || p[0] != '/' || CheckRepoPath(p)) return false;
  }
  return true;
}

// The name goes into error messages, so the account and slice are made fit for a terminal line
// first, giving for example "the server's checkout of acme:app".
std::string checkoutOf(const v1::SliceRef& ref) {
  return "the server's checkout of " + TerminalSafeLine(ref.account() + ":" + ref.slice());
}

// One call. kRestart: the named listing was unusable for the delta the
// server sent; the caller asks again naming none.
Result<Step> receiveOnce(const Context& parent, const RepositoryServiceClient& repo, const v1::SliceRef& ref,
                         const std::string& commitID, const ObjectCache* cache, bool includeContent,
                         bool mayNameCached, checkoutState& st) {
  // The call runs under its own child context. The guard is declared before the stream, so on
  // every return the stream is destroyed first and the context cancelled after it.
  auto [ctx, cancel] = parent.WithCancel();
  struct cancelOnExit {
    Context::CancelFunc f;
    ~cancelOnExit() { f(); }
  } guard{cancel};

  v1::CheckoutRequest req;
  *req.mutable_slice() = ref;
  req.set_commit_id(commitID);
  req.set_include_content(includeContent);
  std::optional<ListingBase> named;
  // A listing is named only when contents are not asked for. Its entries are not needed yet; they
  // are loaded once the header shows that they are of use.
  if (!includeContent && mayNameCached) named = NewestCachedListingMeta(cache, &ref);
  if (named) {
    req.set_since_commit_id(named->CommitID);
    req.set_since_definition_hash(named->DefinitionHash);
  }
  auto stream =
      CheckoutMessages::Open(ctx, repo.conn(), req, transferStreamOptions(repo.conn(), true), checkoutOf(ref));
  if (!stream) return stream.error();

  v1::CheckoutResponse msg;
  while (true) {
    auto got = stream->Next(&msg);
    if (!got) return got.error();
    // False means only that no more messages come, after a failure as well as after a clean end;
    // Finish below tells which.
    if (!*got) break;
    switch (msg.part_case()) {
      case v1::CheckoutResponse::kHeader: {
        const auto& h = msg.header();
        st.out.slice = h.slice();
        st.out.commitID = h.commit_id();
        st.sawHeader = true;
        // This check also guards the code below: past it, a delta implies that `named` is set,
        // which the restart test and the final merge rely on when they dereference it.
        if (h.delta() && !named) {
          endEarly(*stream);
          return Errorf("checkout sent changes since a listing this client did not name");
        }
        // Done before the break for content checkouts, so the reference is remembered for them too
        // although they store no listing.
        RememberListingRef(cache, &ref, &st.out.slice);
        if (includeContent) break;
        bool namedUnloadable = false;
        // The slice and commit are the ones named, so nothing has changed and the cached entries
        // are the answer. If they do not load, the damaged listing is removed and the stream is
        // read on, unless it is a delta.
        if (named && named->Matches(&st.out.slice, st.out.commitID)) {
          if (auto entries = named->LoadEntries()) {
            named->Touch();
            st.out.entries = std::move(*entries);
            st.stoppedEarly = true;
          } else {
            named->Remove();
            namedUnloadable = true;
          }
        }
        // The newest listing need not be the one wanted: an older commit asked for by
        // receiveCheckoutListingAt may have its own cached listing.
        if (!st.stoppedEarly) {
          if (auto cached = ReadCachedListing(cache, &st.out.slice, st.out.commitID)) {
            st.out.entries = std::move(*cached);
            st.stoppedEarly = true;
          }
        }
        if (st.stoppedEarly) {
          endEarly(*stream);
          if (!headerComplete(st)) return Errorf("checkout stream ended without its header");
          return Step::kDone;
        }
        // The base is loaded here as a trial, before any changes are read, because a delta without
        // its base cannot give a complete listing. Removing the base keeps later checkouts from
        // naming it again.
        if (h.delta() && (namedUnloadable || !named->LoadEntries())) {
          named->Remove();
          endEarly(*stream);
          return Step::kRestart;
        }
        st.deltaMode = h.delta();
        break;
      }
      case v1::CheckoutResponse::kEntries:
        // Entries may be spread over many messages, so they are appended. In a delta they are the
        // added or changed ones only.
        for (const auto& e : msg.entries().entries()) st.out.entries.push_back(e);
        break;
      case v1::CheckoutResponse::kContents:
        for (const auto& c : msg.contents().contents()) {
          // Verified: a damaged object of that name is replaced.
          auto obj = cache ? cache->PutBytes(c.data(), Existing::Verify) : Result<Object>(Errorf("no object cache"));
          if (!obj) {
            endEarly(*stream);
            return obj.error();
          }
          // The bytes are already stored by now, under the hash computed from them, so a mismatch
          // leaves them under their true name and fails the checkout. `fetched` is a set: two
          // files that both hold "alpha" add one hash.
          if (obj->ContentHash != c.content_hash()) {
            endEarly(*stream);
            return Errorf("checkout content hash mismatch: got {}, want {}", obj->ContentHash, c.content_hash());
          }
          st.out.fetched.insert(obj->ContentHash);
        }
        break;
      case v1::CheckoutResponse::kRemoved:
        // deltaMode is false until a delta header has been accepted, so removed paths that arrive
        // before the header are refused as well.
        if (!st.deltaMode) {
          endEarly(*stream);
          return Errorf("checkout sent removed paths outside a delta");
        }
        for (const auto& p : msg.removed().paths()) st.removed.push_back(p);
        break;
      default:
        break;
    }
  }
  // Must come before the listing is used: a stream that broke halfway also leaves the loop
  // normally, and its partial listing would otherwise be returned and cached as complete.
  if (Err e = stream->Finish()) return e;
  if (!headerComplete(st)) return Errorf("checkout stream ended without its header");
  if (st.deltaMode) {
    auto base = named->LoadEntries();
    st.out.entries = ApplyListingDelta(base ? *base : Listing{}, st.removed, st.out.entries);
  }
  // Runs after the merge, so what is cached is the full listing and not the changes. A content
  // checkout writes none.
  if (!includeContent && cacheable(st.out.entries)) {
    WriteCachedListing(cache, &st.out.slice, st.out.commitID, st.out.entries);
  }
  return Step::kDone;
}

}  // namespace

Result<receivedCheckout> receiveCheckoutStreamWithOptions(const Context& ctx, const RepositoryServiceClient& repo,
                                                          const v1::SliceRef& ref, const std::string& commitID,
                                                          const ObjectCache* cache, bool includeContent,
                                                          bool mayNameCached) {
  // Runs at most twice. Only the first attempt may name a cached listing; the second names none,
  // so a delta is then an error and kRestart cannot come back.
  for (int attempt = 0;; attempt++) {
    checkoutState st;
    auto step = receiveOnce(ctx, repo, ref, commitID, cache, includeContent, mayNameCached && attempt == 0, st);
    if (!step) return step.error();
    if (*step == Step::kDone) return std::move(st.out);
  }
}

// Unlike receiveOnce this has no context of its own: on an early return the destructor of `stream`
// ends the call. The caller holds the base listing, so the changes are handed over unmerged.
Result<checkoutChanges> receiveCheckoutChangesSince(const Context& ctx, const RepositoryServiceClient& repo,
                                                    const v1::SliceRef& ref, const std::string& commitID,
                                                    const std::string& sinceCommitID,
                                                    const std::string& sinceDefinitionHash) {
  v1::CheckoutRequest req;
  *req.mutable_slice() = ref;
  req.set_commit_id(commitID);
  req.set_include_content(false);
  req.set_since_commit_id(sinceCommitID);
  req.set_since_definition_hash(sinceDefinitionHash);
  auto stream =
      CheckoutMessages::Open(ctx, repo.conn(), req, transferStreamOptions(repo.conn(), true), checkoutOf(ref));
  if (!stream) return stream.error();
  checkoutChanges out;
  bool sawHeader = false;
  v1::CheckoutResponse msg;
  while (true) {
    auto got = stream->Next(&msg);
    if (!got) return got.error();
    if (!*got) break;
    switch (msg.part_case()) {
      case v1::CheckoutResponse::kHeader:
        out.slice = msg.header().slice();
        out.commitID = msg.header().commit_id();
        out.delta = msg.header().delta();
        sawHeader = true;
        // Changes are only good against the definition they were named for.
        if (out.delta && out.slice.definition_hash() != sinceDefinitionHash) {
          endEarly(*stream);
          return Errorf("checkout sent changes since another slice definition");
        }
        break;
      case v1::CheckoutResponse::kEntries:
        for (const auto& e : msg.entries().entries()) out.entries.push_back(e);
        break;
      case v1::CheckoutResponse::kRemoved:
        // `delta` starts false, so removed paths before the header fail here too.
        if (!out.delta) {
          endEarly(*stream);
          return Errorf("checkout sent removed paths outside a delta");
        }
        for (const auto& p : msg.removed().paths()) out.removed.push_back(p);
        break;
      default:
        break;
    }
  }
  if (Err e = stream->Finish()) return e;
  // A stream that ends cleanly without any message would otherwise look like an empty listing.
  if (!sawHeader || !out.slice.has_definition() || out.commitID.empty()) {
    return Errorf("checkout stream ended without its header");
  }
  return out;
}

Result<receivedCheckout> receiveCheckout(const Context& ctx, const RepositoryServiceClient& repo,
                                         const v1::SliceRef& ref, const ObjectCache* cache) {
  // Without a cache there is nowhere to put contents, so only the listing is asked for. The empty
  // commit ID below asks for the slice's head.
  bool includeContent = cache && cache->Empty();
  return receiveCheckoutStreamWithOptions(ctx, repo, ref, "", cache, includeContent, true);
}

Result<receivedCheckout> receiveCheckoutListing(const Context& ctx, const RepositoryServiceClient& repo,
                                                const v1::SliceRef& ref, const ObjectCache* cache) {
  return receiveCheckoutStreamWithOptions(ctx, repo, ref, "", cache, false, true);
}

Result<receivedCheckout> receiveCheckoutListingAt(const Context& ctx, const RepositoryServiceClient& repo,
                                                  const v1::SliceRef& ref, const std::string& commitID,
                                                  const ObjectCache* cache) {
  return receiveCheckoutStreamWithOptions(ctx, repo, ref, commitID, cache, false, true);
}

}  // namespace tw::store
