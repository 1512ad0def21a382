// cs show and cs explain, and the changeset form of tw show.
#include <ostream>

#include "api/plain_json.h"
#include "changesets/ops.h"
#include "changesets/records.h"

namespace tw::changesets {

Err runChangesetShow(cli::Session& s, const cli::ChangesetTarget& t, const cli::Runner& r, const cli::Options& opts,
                     bool explain) {
  v1::Changeset cs;
  if (Err e = s.GetChangeset(t.ChangesetID, &cs)) return e;
  // Rewritten in the fetched record before the output form is chosen, so JSON and text show the
  // same reason.
  cs.set_submit_blocked_reason(displaySubmitBlockedReason(cs.submit_blocked_reason()));
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, api::PlainJSON(cs));
  // Checked after the fetch and the JSON branch: a failed lookup is still returned, and JSON is
  // still written.
  if (opts.Quiet) return {};
  printChangesetDetails(r.out(), cs, explain);
  return {};
}

Err runShowChangeset(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                     const showOptions& so) {
  return cli::withChangesetSession(r, ctx, selector, [&](cli::Session& s, const cli::ChangesetTarget& t) -> Err {
    // The patch flag only selects this branch and is not passed on; nameOnly and stat decide the
    // form of the diff.
    if (so.nameOnly || so.stat || so.patch) {
      return runChangesetDiffBody(s, opts, t.ChangesetID, "", "", "", so.nameOnly, so.stat, so.context);
    }
    return runChangesetShow(s, t, r, opts, false);
  });
}

}  // namespace tw::changesets
