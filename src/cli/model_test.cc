// Tests of the identifier and name rules.
#include "cli/model.h"

#include <gtest/gtest.h>

#include "proto/core/v1/common.pb.h"

namespace tw::model {
namespace {

// The text of a failed result, which must wrap ErrInvalid.
template <class T>
std::string invalidText(const Result<T>& r) {
  // A success is rendered as "ok: " plus the value, so one string comparison covers both outcomes.
  // T must be something that can be appended to a string.
  if (r) return "ok: " + *r;
  EXPECT_TRUE(r.error().Is(ErrInvalid())) << r.error().Text();
  return r.error().Text();
}

TEST(ModelTest, ChangesetIDs) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: not ok
  };
  const auto no = std::nullopt;
  // The bounds are 4 and 32 hex digits after the prefix: "abc" (3) and 33 letters are refused,
  // "abcd" and 32 letters pass. Blanks are trimmed, case is folded and a missing "cs_" is added,
  // so " abcd " becomes "cs_abcd".
  const Case cs[] = {
      {"CS_ABCD", "cs_abcd"}, {" abcd ", "cs_abcd"}, {"abc", no},
      {std::string(32, 'a'), "cs_" + std::string(32, 'a')}, {std::string(33, 'a'), no},
      {"1234g", no},     {"  \t ", no},     {"", no},
      {"cs_", no},
  };
  for (const Case& c : cs) {
    SCOPED_TRACE(c.in);
    std::string got;
    bool ok = ChangesetIDLookupPrefix(c.in, &got);
    EXPECT_EQ(c.want.has_value(), ok);
    // The output string is compared only on success, so these cases promise nothing about its
    // content after a refusal.
    if (c.want) {
      EXPECT_EQ(*c.want, got);
    }
  }
  // Commit prefixes need 7 to 64 hex digits: "abcdef" (6) fails where "abcdef0" (7) passes.
  const Case commits[] = {
      {"SHA256:ABCDEF0", "sha256:abcdef0"}, {"abcdef0", "sha256:abcdef0"}, {"abcdef", no},
      {std::string(64, 'f'), "sha256:" + std::string(64, 'f')}, {std::string(65, 'f'), no}, {"", no},
      {"sha256:xyzxyzx", no},
  };
  for (const Case& c : commits) {
    SCOPED_TRACE(c.in);
    std::string got;
    bool ok = CommitIDLookupPrefix(c.in, &got);
    EXPECT_EQ(c.want.has_value(), ok);
    if (c.want) {
      EXPECT_EQ(*c.want, got);
    }
  }
}

TEST(ModelTest, SplitSliceHandle) {
  struct Case {
    std::string in;
    bool ok;
    std::string account, slice;
  };
  // A colon takes precedence over a slash as the separator, wherever it stands: "a:b/c" splits
  // into "a" and "b/c", while "a/b:c" splits into "a/b" and "c". An empty half is refused, and
  // letter case is kept, unlike in the identifier lookups above.
  const Case cases[] = {
      {"acme:payments", true, "acme", "payments"}, {"acme/payments", true, "acme", "payments"},
      {" a:b/c ", true, "a", "b/c"},                 {"a/b:c", true, "a/b", "c"},
      {"/acme/x", false, "", ""},                    {"acme:", false, "", ""},
      {"acme", false, "", ""},                       {"", false, "", ""},
      {"Acme:Pay", true, "Acme", "Pay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    SliceHandle h;
    EXPECT_EQ(c.ok, SplitSliceHandle(c.in, &h));
    if (c.ok) {
      EXPECT_EQ(c.account, h.account);
      EXPECT_EQ(c.slice, h.slice);
    }
  }
}

TEST(ModelTest, Roles) {
  // A lower rank means a stronger role. A name outside the slice roles ranks 4, after reader, and
  // the match is case-sensitive, so "Writer" lands there too.
  EXPECT_EQ(0, SliceRoleRank("admin"));
  EXPECT_EQ(1, SliceRoleRank("writer"));
  EXPECT_EQ(3, SliceRoleRank("reader"));
  EXPECT_EQ(4, SliceRoleRank("owner"));
  EXPECT_EQ(4, SliceRoleRank("Writer"));
  EXPECT_EQ(0, AccountRoleRank("owner"));
  EXPECT_EQ(1, AccountRoleRank("admin"));
  EXPECT_EQ(3, AccountRoleRank("member"));
  EXPECT_EQ(6, AccountRoleRank("guest"));

  // A blank max_role is accepted and stays empty, so callers must treat an empty result as "none
  // given" and not as a role.
  EXPECT_EQ("ok: ", invalidText(NormalizeAPIKeyMaxRole("  ")));
  EXPECT_EQ("ok: writer", invalidText(NormalizeAPIKeyMaxRole(" WRITER ")));
  EXPECT_EQ("ok: reader", invalidText(NormalizeAPIKeyMaxRole("reader")));
  EXPECT_EQ("invalid: max_role must be reader, contributor, or writer", invalidText(NormalizeAPIKeyMaxRole("admin")));

  // The role's meaning depends on the slice: with a slice, an empty role defaults to contributor;
  // without one, an empty role stays empty and a named role is an error.
  EXPECT_EQ("ok: writer", invalidText(NormalizeDelegatedAgentSliceRole("acme:x", "Writer")));
  EXPECT_EQ("ok: contributor", invalidText(NormalizeDelegatedAgentSliceRole("acme:x", "")));
  EXPECT_EQ("ok: admin", invalidText(NormalizeDelegatedAgentSliceRole("acme:x", " admin ")));
  EXPECT_EQ("invalid: role must be one of admin, writer, contributor, reader",
            invalidText(NormalizeDelegatedAgentSliceRole("acme:x", "owner")));
  EXPECT_EQ("ok: ", invalidText(NormalizeDelegatedAgentSliceRole("  ", "")));
  EXPECT_EQ("invalid: role requires a slice", invalidText(NormalizeDelegatedAgentSliceRole("", "writer")));
}

TEST(ModelTest, OwnerEmail) {
  struct Case {
    std::string in;
    std::string want;
  };
  // "@example.com" has 12 characters, so this local part has 243 and the whole address 255, one
  // over the limit. Dropping one letter gives 254, the longest accepted length.
  const std::string longLocal(255 - std::string("@example.com").size(), 'a');
  // The bytes C2 A0 are a UTF-8 no-break space, so the whitespace rule must look beyond ASCII.
  // That literal is split in two because a hex escape takes every hex digit that follows, and
  // would swallow the "b".
  const Case cases[] = {
      {"  Alice@Example.COM ", "ok: alice@example.com"},
      {"", "invalid: owner email is required"},
      {" \t", "invalid: owner email is required"},
      {longLocal + "@example.com", "invalid: owner email is too long"},
      {longLocal.substr(1) + "@example.com", "ok: " + longLocal.substr(1) + "@example.com"},
      {"a b@example.com", "invalid: owner email must not contain whitespace"},
      {"a\xC2\xA0" "b@example.com", "invalid: owner email must not contain whitespace"},
      {"alice@localhost", "invalid: owner email \"alice@localhost\" is not a valid address"},
      {"alice@.example.com", "invalid: owner email \"alice@.example.com\" is not a valid address"},
      {"alice@example.com.", "invalid: owner email \"alice@example.com.\" is not a valid address"},
      {"alice@ex@ample.com", "invalid: owner email \"alice@ex@ample.com\" is not a valid address"},
      {"@example.com", "invalid: owner email \"@example.com\" is not a valid address"},
      {"alice.example.com", "invalid: owner email \"alice.example.com\" is not a valid address"},
      {"a+b@x.io", "ok: a+b@x.io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, invalidText(NormalizeOwnerEmail(c.in)));
  }
}

TEST(ModelTest, Groups) {
  EXPECT_EQ("ok: core-team", invalidText(NormalizeGroupName(" Core_Team ")));
  EXPECT_EQ("invalid: group name is required", invalidText(NormalizeGroupName(" ")));
  EXPECT_EQ("invalid: account must be 63 characters or fewer", invalidText(NormalizeGroupAccount(std::string(64, 'a'))));
  EXPECT_EQ("ok: " + std::string(63, 'a'), invalidText(NormalizeGroupAccount(std::string(63, 'a'))));
  // The error speaks of '-' although the input has '_': underscores count as dashes, as in
  // "Core_Team", which becomes "core-team".
  EXPECT_EQ("invalid: account must not start or end with '-'", invalidText(NormalizeGroupAccount("_acme")));
  EXPECT_EQ("invalid: group name may contain only letters, numbers, '-' or '_'",
            invalidText(NormalizeGroupName("a.b")));

  // Formatting normalizes both parts but has no error result; a blank part yields an empty handle
  // instead.
  EXPECT_EQ("@acme/core", FormatGroupHandle(" ACME ", "Core"));
  EXPECT_EQ("", FormatGroupHandle("acme", " "));

  auto ref = ParseGroupRefStrict(" @Acme/Core_Team ");
  ASSERT_TRUE(ref) << ref.error().Text();
  EXPECT_EQ("acme", ref->account);
  EXPECT_EQ("core-team", ref->name);
  struct Case {
    std::string in;
    std::string want;
  };
  // The overall shape is judged before the parts: a missing '@' or a second slash gives the form
  // error, which quotes the input untrimmed. With the right shape, an empty part gives that part's
  // own "is required" error.
  const Case bad[] = {
      {"acme/core", "invalid: group reference \"acme/core\" must have the form @account/name"},
      {" @acme ", "invalid: group reference \" @acme \" must have the form @account/name"},
      {"@acme/a/b", "invalid: group reference \"@acme/a/b\" must have the form @account/name"},
      {"@/core", "invalid: account is required"},
      {"@acme/", "invalid: group name is required"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.in);
    // invalidText does not fit here, because the parsed reference is a record with account and
    // name, not a string.
    auto r = ParseGroupRefStrict(c.in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalid()));
    EXPECT_EQ(c.want, r.error().Text());
  }
}

TEST(ModelTest, SecretNamesAndCheckStatuses) {
  // Secret names start with an upper-case letter or underscore, and digits may follow. Nothing is
  // normalized, so lower case and a leading blank are refused.
  for (const char* ok : {"CI_TOKEN", "_X1", "A", "_"}) EXPECT_TRUE(ValidSliceSecretName(ok)) << ok;
  for (const char* bad : {"ci_token", "1TOKEN", "", "A B", " A", "A-B"}) EXPECT_FALSE(ValidSliceSecretName(bad)) << bad;

  std::string s;
  EXPECT_TRUE(NormalizeCheckStatus(" PASS ", &s));
  EXPECT_EQ("pass", s);
  EXPECT_TRUE(NormalizeCheckStatus("Fail", &s));
  EXPECT_EQ("fail", s);
  EXPECT_FALSE(NormalizeCheckStatus("passed", &s));
  EXPECT_FALSE(NormalizeCheckStatus("", &s));

  // Terminal statuses are matched after trimming and case folding, and both spellings of
  // "canceled" count. An empty status is not terminal.
  for (const char* t : {"passed", "FAILED", " errored ", "skipped", "canceled", "cancelled"}) {
    EXPECT_TRUE(IsTerminalCheckRunStatus(t)) << t;
  }
  for (const char* t : {"running", "queued", "", "pending"}) EXPECT_FALSE(IsTerminalCheckRunStatus(t)) << t;
}

TEST(ModelTest, ActorAttribution) {
  using A = tarnwick::core::v1::ActorAttribution;
  EXPECT_EQ("fallback", FormatActorAttribution(nullptr, "fallback"));
  EXPECT_EQ("", FormatActorAttribution(nullptr, ""));

  A full;
  full.set_acting_subject_id("agent_1");
  full.set_acting_username("helper-bot");
  full.set_controller_subject_id("user_1");
  full.set_controller_username("alice");
  full.set_daemon_name("laptop");
  full.set_daemon_id("d_1");
  full.set_conversation_id("conv_9");
  full.set_key_id("key_1");
  // Names win over ids: the daemon shows as "laptop" and not "d_1". The key id does not appear at
  // all, and the fallback goes unused because there is an acting username.
  EXPECT_EQ("helper-bot (for alice) via laptop, conversation conv_9", FormatActorAttribution(&full, "ignored"));

  A self;
  self.set_acting_subject_id("user_1");
  self.set_acting_username("alice");
  self.set_controller_subject_id("user_1");
  self.set_controller_username("alice-renamed");
  // Equal subject ids suppress the controller even when the names differ.
  EXPECT_EQ("alice", FormatActorAttribution(&self, ""));

  // With no subject ids to compare, equal usernames are enough to drop the "(for ...)" part.
  A sameName;
  sameName.set_acting_username("alice");
  sameName.set_controller_username("alice");
  EXPECT_EQ("alice", FormatActorAttribution(&sameName, ""));

  A idsOnly;
  idsOnly.set_acting_subject_id(" agent_2 ");
  idsOnly.set_controller_subject_id("user_7");
  idsOnly.set_daemon_id("d_3");
  // Without names the ids stand in, trimmed. The second call shows the order for the actor:
  // username, then a non-empty fallback, then the subject id.
  EXPECT_EQ("agent_2 (for user_7) via d_3", FormatActorAttribution(&idsOnly, ""));
  EXPECT_EQ("bot (for user_7) via d_3", FormatActorAttribution(&idsOnly, "bot"));
}

TEST(ModelTest, SameChangesetSelector) {
  EXPECT_TRUE(SameChangesetSelector("cs_abcd1234", "cs_abcd1234"));
  EXPECT_TRUE(SameChangesetSelector("abcd", "cs_abcd1234"));
  EXPECT_TRUE(SameChangesetSelector("CS_ABCD12", "cs_abcd1234"));
  EXPECT_FALSE(SameChangesetSelector("abce", "cs_abcd1234"));
  // An empty value on either side must not match; as a plain string prefix, "" would match every
  // changeset.
  EXPECT_FALSE(SameChangesetSelector("", "cs_abcd1234"));
  EXPECT_FALSE(SameChangesetSelector("abcd", ""));
}

TEST(ModelTest, ChangesetSelectorMatches) {
  struct Case {
    const char* selector;
    const char* id;
    bool matches;
  };
  // A selector matches as a prefix of the id, never the reverse, so "abcd11110001ff" fails against
  // the shorter id. The 4-digit minimum applies here too: "abc" fails although the id does start
  // with it.
  const Case cases[] = {
      {"cs_abcd11110001", "cs_abcd11110001", true},   // the id itself
      {"abcd", "cs_abcd11110001", true},              // a prefix
      {" ABCD1111 ", "cs_abcd11110001", true},        // case and blanks
      {"cs_abcd1", "cs_abcd11110001", true},
      {"abcd11110001ff", "cs_abcd11110001", false},   // longer than the id
      {"abce", "cs_abcd11110001", false},
      {"abc", "cs_abcd11110001", false},              // too short to be a prefix
      {"", "cs_abcd11110001", false},
      {"abcd", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChangesetSelectorMatches(c.selector, c.id), c.matches) << c.selector << " / " << c.id;
  }
}

}  // namespace
}  // namespace tw::model
