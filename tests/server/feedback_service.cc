// FeedbackService over a small store beside the model. Anyone signed in
// submits (body required, category bug, idea, docs or other; other when
// empty) and lists their own (`mine`); the service's staff (subjects seeded
// with "staff": true) list everyone's and resolve or reopen items; others
// get PermissionDenied. Lists are newest first, filtered by status (open,
// resolved, all; empty means all), `limit` items a page (50 when 0, at most
// 200) with an opaque cursor.
//
// Seed part: "feedback": [{"username" | "subject", "body", "category",
// "context", "status", "resolution", "resolved_by", "created_at"}].
#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "proto/core/v1/feedback.pb.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// Serves the submitting, listing and resolving of feedback from an in-memory list reached through
// the model. Each handler takes the model's lock first and holds it until it returns, so the
// helpers here run under it and take none themselves. Submitted and seeded items both come from
// addItem, which appends them; listing walks that order backwards, and its cursor names the last
// item already sent.
constexpr size_t kMaxBody = 64 * 1024;
constexpr std::string_view kFeedbackCursorPrefix = "fb-after:";

struct FeedbackStore {
  explicit FeedbackStore(Model&) {}
  std::vector<api::Feedback> items;  // oldest first
  int next = 1;
};


// A subject the model does not know counts as not staff.
bool isStaff(Model& m, const std::string& subjectId) {
  const Subject* s = m.FindSubject(subjectId);
  return s != nullptr && s->staff;
}

// The reference points into the vector, so it holds only until the next item is added. Ids run
// fb_1, fb_2 and so on; the account stays unset for a subject without a personal account.
api::Feedback& addItem(Model& m, FeedbackStore& st, const std::string& subjectId) {
  api::Feedback& f = st.items.emplace_back();
  f.set_id("fb_" + std::to_string(st.next++));
  f.set_subject_id(subjectId);
  if (const Account* a = m.PersonalAccountOf(subjectId)) f.set_account(a->name);
  f.set_status("open");
  f.set_created_at(m.NowText());
  return f;
}

grpc::Status submit(CallCtx& ctx, const api::SubmitFeedbackRequest& req, api::Feedback* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  // The checks all come before addItem, so a refused request leaves no item and uses up no id. The
  // size limit counts bytes, and a body of exactly 65536 still passes. Trimming serves the
  // emptiness check only: the body is stored as sent.
  if (TrimSpace(req.body()).empty()) return Fail(StatusCode::INVALID_ARGUMENT, "feedback body is empty");
  if (req.body().size() > kMaxBody) return Fail(StatusCode::RESOURCE_EXHAUSTED, "feedback body is over 64 KiB");
  std::string category = req.category().empty() ? "other" : req.category();
  if (category != "bug" && category != "idea" && category != "docs" && category != "other") {
    return Fail(StatusCode::INVALID_ARGUMENT, "unknown category " + category + " (bug, idea, docs or other)");
  }
  api::Feedback& f = addItem(m, m.Ext<FeedbackStore>(), ctx.subjectId());
  f.set_body(req.body());
  f.set_category(category);
  *f.mutable_context() = req.context();
  *resp = f;
  return grpc::Status::OK;
}

grpc::Status list(CallCtx& ctx, const api::ListFeedbackRequest& req, api::ListFeedbackResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  // Asking for `mine` needs no staff flag, and it narrows the list for staff too.
  if (!req.mine() && !isStaff(m, ctx.subjectId())) {
    return Fail(StatusCode::PERMISSION_DENIED, "only the Tarnwick team lists everyone's feedback");
  }
  const std::string& status = req.status();
  if (!status.empty() && status != "open" && status != "resolved" && status != "all") {
    return Fail(StatusCode::INVALID_ARGUMENT, "unknown status " + status + " (open, resolved or all)");
  }
  if (req.limit() < 0) return Fail(StatusCode::INVALID_ARGUMENT, "limit must not be negative");
  // 0 gives 50, 30 stays 30 and 500 becomes 200. Negative limits are refused above because they
  // would turn into huge sizes here.
  size_t limit = req.limit() == 0 ? 50 : std::min(req.limit(), 200);
  std::string after;
  if (!req.cursor().empty()) {
    if (!HasPrefix(req.cursor(), kFeedbackCursorPrefix)) return Fail(StatusCode::INVALID_ARGUMENT, "invalid cursor");
    after = req.cursor().substr(kFeedbackCursorPrefix.size());
  }
  const auto& items = m.Ext<FeedbackStore>().items;
  bool started = after.empty();
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (!started) {
      // The item the cursor names is passed over as well, since it closed the previous page. This
      // comes before the filters, so the place is found even if that item's status has changed
      // since.
      started = it->id() == after;
      continue;
    }
    if (req.mine() && it->subject_id() != ctx.subjectId()) continue;
    if ((status == "open" || status == "resolved") && it->status() != status) continue;
    // Reached only when a further match turns up after a full page, so a cursor means there is
    // more. With limit 2 and matches fb_5, fb_4 and fb_1, meeting fb_1 sets "fb-after:fb_4";
    // without fb_1 no cursor is set.
    if (static_cast<size_t>(resp->feedback_size()) == limit) {
      resp->set_next_cursor(std::string(kFeedbackCursorPrefix) + resp->feedback(resp->feedback_size() - 1).id());
      break;
    }
    *resp->add_feedback() = *it;
  }
  // No item had the cursor's id. An empty answer would look like the end of the list.
  if (!started) return Fail(StatusCode::INVALID_ARGUMENT, "invalid cursor");
  return grpc::Status::OK;
}

grpc::Status resolve(CallCtx& ctx, const api::ResolveFeedbackRequest& req, api::Feedback* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  if (!isStaff(m, ctx.subjectId())) return Fail(StatusCode::PERMISSION_DENIED, "only the Tarnwick team resolves feedback");
  auto& items = m.Ext<FeedbackStore>().items;
  auto it = std::find_if(items.begin(), items.end(), [&](const api::Feedback& f) { return f.id() == req.id(); });
  if (it == items.end()) return Fail(StatusCode::NOT_FOUND, "feedback " + req.id() + " not found");
  // Reopening needs no resolution text and clears all that an earlier resolve wrote. Resolving an
  // item again overwrites its text, resolver and time.
  if (req.reopen()) {
    it->set_status("open");
    it->clear_resolution();
    it->clear_resolved_by();
    it->clear_resolved_at();
  } else {
    if (TrimSpace(req.resolution()).empty()) return Fail(StatusCode::INVALID_ARGUMENT, "resolution is required");
    it->set_status("resolved");
    it->set_resolution(req.resolution());
    it->set_resolved_by(UsernameOrID(m, ctx.subjectId()));
    it->set_resolved_at(m.NowText());
  }
  *resp = *it;
  return grpc::Status::OK;
}

Err seedFeedback(Model& m, const Json& items) {
  if (!items.is_array()) return Errorf("feedback: want a list");
  for (const Json& j : items) {
    std::string subject = j.value("subject", std::string());
    // A subject id is taken as given; only a username is looked up, and it must exist.
    if (subject.empty()) {
      const Subject* s = m.FindSubjectByUsername(j.value("username", std::string()));
      if (s == nullptr) return Errorf("feedback: unknown user in {}", j.dump());
      subject = s->id;
    }
    api::Feedback& f = addItem(m, m.Ext<FeedbackStore>(), subject);
    f.set_body(j.value("body", std::string()));
    f.set_category(j.value("category", std::string("other")));
    if (j.contains("context")) {
      for (const auto& [k, v] : j.at("context").items()) (*f.mutable_context())[k] = v.get<std::string>();
    }
    f.set_status(j.value("status", std::string("open")));
    f.set_resolution(j.value("resolution", std::string()));
    f.set_resolved_by(j.value("resolved_by", std::string()));
    // The time follows the resolution text, not the status, and falls back to the model's current
    // time.
    if (!f.resolution().empty()) f.set_resolved_at(j.value("resolved_at", m.NowText()));
    // Replaces the time addItem stamped. It does not move the item: lists go by the order of
    // adding.
    if (j.contains("created_at")) f.set_created_at(j.at("created_at").get<std::string>());
  }
  return {};
}

}  // namespace

void RegisterFeedbackService(TestServer& server) {
  server.Handle<api::SubmitFeedbackRequest, api::Feedback>("FeedbackService/SubmitFeedback", submit);
  server.Handle<api::ListFeedbackRequest, api::ListFeedbackResponse>("FeedbackService/ListFeedback", list);
  server.Handle<api::ResolveFeedbackRequest, api::Feedback>("FeedbackService/ResolveFeedback", resolve);
  Model& m = server.model();
  m.AddSeedPart("feedback", [&m](const Json& items) {
    // seedFeedback, like addItem, expects the lock to be held already.
    auto lock = m.Acquire();
    return seedFeedback(m, items);
  });
}

}  // namespace tw::testserver
