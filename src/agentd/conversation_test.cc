// The conversation record: ids, the meta file, readiness and closing,
// identity changes, repeated messages, the transcript and the key name.
#include "agentd/conversation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agentd/turn.h"
#include "base/files.h"
#include "base/test_tmpdir.h"
#include "base/test_wait.h"
#include "base/text.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

// The id becomes a folder name below "conversations", so separators, names with a leading dot and
// control characters must be refused. An id of blanks only is reported as empty, not as invalid.
TEST(ConversationPaths, RefusesIdsThatWouldNameOtherFolders) {
  struct Case {
    std::string id, message;
  } cases[] = {
      {"", "agent conversation id is empty"},
      {"  \t", "agent conversation id is empty"},
      {".", "invalid agent conversation id: ."},
      {"..", "invalid agent conversation id: .."},
      {"a/b", "invalid agent conversation id: a/b"},
      {"a\\b", "invalid agent conversation id: a\\b"},
      {"/abs", "invalid agent conversation id: /abs"},
      {".archived", "invalid agent conversation id: .archived"},
      {".hidden", "invalid agent conversation id: .hidden"},
      {"bell\a", "invalid agent conversation id: bell\a"},
      {"nl\nx", "invalid agent conversation id: nl\nx"},
      {std::string(129, 'x'), "invalid agent conversation id: " + std::string(129, 'x')},
  };
  for (const auto& c : cases) {
    // Names the id in a failure message, since all cases share the same expectations.
    SCOPED_TRACE(c.id);
    auto r = ConversationPaths("/d", c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.message);
    // Callers can tell this error by its code, which stays the same whichever of the two messages
    // is given. The pointer is asserted first because the next lines read through it.
    auto* coded = r.error().As<Error>();
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->Code, "invalid_conversation_id");
    EXPECT_EQ(coded->Hint, "Try creating a new conversation.");
  }
  // 128 bytes is the longest id accepted; the table above refuses 129.
  auto ok = ConversationPaths("/d", std::string(128, 'y'));
  ASSERT_TRUE(ok);
  ok = ConversationPaths("/d", "conv_1.a");
  ASSERT_TRUE(ok);
  // subdir is relative to the working folder, dir is the same place with that folder in front.
  EXPECT_EQ(ok->subdir, "conversations/conv_1.a");
  EXPECT_EQ(ok->dir, "/d/conversations/conv_1.a");
}

TEST(ConversationMeta, WrittenWholeWithModeAndWithoutEmptyMembers) {
  tw::testing::TempDir tmp;
  std::string path = (fs::path(tmp.path()) / ".agent-meta.json").string();
  // The last two members, role and child_key_id, are empty: they are the ones that must be absent
  // from the text below.
  ConversationMeta m{"c1", "Fix", "thr", "acme", "web", "sl_1", "", ""};
  // An Err is true when it holds an error, so ASSERT_FALSE here means the write succeeded.
  ASSERT_FALSE(writeMetaFile(path, m));
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(text->find("role"), std::string::npos);
  EXPECT_EQ(text->find("child_key_id"), std::string::npos);
  EXPECT_LT(text->find("conversation_id"), text->find("slice_id"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: the owner alone may read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = readConversationMeta(path);
  ASSERT_TRUE(back);
  // Members left out of the file must read back as empty, or this comparison fails.
  EXPECT_EQ(*back, m);

  // A write into a folder that is gone fails and leaves no temporary file.
  EXPECT_TRUE(writeMetaFile((fs::path(tmp.path()) / "gone" / ".agent-meta.json").string(), m));
  // Valid JSON, but the id is a number: the reader must refuse it instead of converting it.
  ASSERT_FALSE(WriteAtomicFile(path, "{\"conversation_id\": 5}", 0600));
  EXPECT_FALSE(readConversationMeta(path));
  // Only the meta file itself may be left; a second one would be a temporary file from one of the
  // writes.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(Conversation, ReadinessClosingAndRunContexts) {
  auto c = std::make_shared<Conversation>("c1", "/d/conversations/c1", "conversations/c1");
  EXPECT_FALSE(c->isReady());
  // Made before the closing, so markClosed has to end it; the context made after the closing must
  // come back already done.
  auto [run, cancel] = c->initContext(Context::Background());
  // The thread holds its own reference to the conversation, so the object lives as long as the
  // thread may use it.
  BoundedThread waiter([c] { EXPECT_TRUE(c->waitReady(Context::Background()).Is(Canceled())); });
  c->markClosed();
  ASSERT_TRUE(waiter.EndsWithin(kEndsSoon)) << "closing did not release a waiter for readiness";
  EXPECT_TRUE(run.Done());  // closing ends what runs under the conversation
  EXPECT_TRUE(c->isClosed());
  EXPECT_FALSE(c->isReady());
  auto [late, lateCancel] = c->initContext(Context::Background());
  EXPECT_TRUE(late.Done());
  cancel();
  lateCancel();

  Conversation d("d", "/x", "conversations/d");
  auto [ctx, stop] = Context::Background().WithCancel();
  // The conversation is not ready yet, so only the done context can end this wait.
  stop();
  EXPECT_TRUE(d.waitReady(ctx).Is(Canceled()));
  // An error settles the wait too: waiters get it back at once, but the conversation does not
  // count as ready. A later setReady without an error replaces it.
  d.setReady(MakeError("boom"));
  EXPECT_EQ(d.waitReady(Context::Background()).Text(), "boom");
  EXPECT_FALSE(d.isReady());
  d.setReady({});
  EXPECT_TRUE(d.isReady());
}

// Waiters started last-first still run in ticket order, whatever order
// they woke in; a ticket finished early (an error before its turn) does not
// let a later one pass an earlier one still running.
TEST(Conversation, TurnTicketsRunInTheOrderTheyWereTaken) {
  auto c = std::make_shared<Conversation>("c1", "/x", "conversations/c1");
  constexpr int kWaiters = 6;
  std::vector<uint64_t> tickets;
  for (int i = 0; i < kWaiters; ++i) tickets.push_back(c->takeTurnTicket());
  struct ranList {
    std::mutex mu;
    std::vector<uint64_t> order;
  };
  // Shared with the threads, which may still use it if the test ends early on a failed assertion.
  auto ran = std::make_shared<ranList>();
  std::vector<std::unique_ptr<BoundedThread>> threads;
  // Starts the threads for tickets 5 down to 1; ticket 0 stays with the test thread and holds them
  // all back.
  for (int i = kWaiters - 1; i >= 1; --i) {
    threads.push_back(std::make_unique<BoundedThread>([c, ran, t = tickets[i]] {
      c->waitTurnTicket(t);
      {
        std::lock_guard<std::mutex> lock(ran->mu);
        ran->order.push_back(t);
      }
      c->doneTurnTicket(t);
    }));
  }
  c->waitTurnTicket(tickets[0]);  // the first is due at once
  // Gives a wrongly released thread time to show itself. On a slow machine the check may miss a
  // fault, but it cannot fail without one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard<std::mutex> lock(ran->mu);
    EXPECT_TRUE(ran->order.empty()) << "a later ticket ran while the first was running";
  }
  c->doneTurnTicket(tickets[0]);
  for (auto& t : threads) ASSERT_TRUE(t->EndsWithin(kEndsSoon)) << "a waiting ticket was never let through";
  // Tickets 1 to 5 ascending, although their threads were started in the opposite order.
  EXPECT_EQ(ran->order, std::vector<uint64_t>(tickets.begin() + 1, tickets.end()));

  // Out-of-order completion: the third finishing first frees nothing.
  uint64_t a = c->takeTurnTicket(), b = c->takeTurnTicket(), d = c->takeTurnTicket();
  // The ticket has to be remembered as done without moving the turn on: if each finish simply let
  // one more through, b would run here while a is still open.
  c->doneTurnTicket(d);
  auto bRan = std::make_shared<std::atomic<bool>>(false);
  BoundedThread tb([c, b, bRan] {
    c->waitTurnTicket(b);
    *bRan = true;
    c->doneTurnTicket(b);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(bRan->load());
  // Now b is due. After it the turn must also step over d, which finished earlier, or the ticket
  // taken below would wait forever.
  c->doneTurnTicket(a);
  ASSERT_TRUE(tb.EndsWithin(kEndsSoon)) << "finishing the first ticket did not let the second through";
  EXPECT_TRUE(bRan->load());
  uint64_t next = c->takeTurnTicket();
  c->waitTurnTicket(next);  // a, b and d all done: due at once
  c->doneTurnTicket(next);
}

TEST(Conversation, ClosingReleasesWaitingTurnTickets) {
  auto c = std::make_shared<Conversation>("c1", "/x", "conversations/c1");
  uint64_t first = c->takeTurnTicket(), second = c->takeTurnTicket();
  c->waitTurnTicket(first);
  BoundedThread waiter([c, second] { c->waitTurnTicket(second); });
  // The first ticket is still open, so only the closing can release the second.
  c->markClosed();
  ASSERT_TRUE(waiter.EndsWithin(kEndsSoon)) << "closing did not release a waiting ticket";
  // Finishing tickets after the closing, and in reverse order, must still be accepted.
  c->doneTurnTicket(second);
  c->doneTurnTicket(first);
}

TEST(Conversation, RepeatedMessagesAndIdentityChanges) {
  Conversation c("c1", "/x", "conversations/c1");
  // A positive number counts once: the first 5 is new, the second is a repeat.
  EXPECT_TRUE(c.markUserSeq(5));
  EXPECT_FALSE(c.markUserSeq(5));
  // Zero and negative numbers are not tracked, so a message carrying 0 is never taken for a
  // repeat.
  EXPECT_TRUE(c.markUserSeq(0));
  EXPECT_TRUE(c.markUserSeq(0));
  EXPECT_TRUE(c.markUserSeq(-1));

  // A blank role reads back as "contributor", the same default the minting of a key uses.
  c.setConversationInfo("t", "acme", "web", "sl", " ");
  EXPECT_EQ(c.getRole(), "contributor");
  c.setChildKey({"key_1", "twk_secret", {}});
  // Only the title and the letter case of the role differ, so the key still fits and keeps its
  // secret.
  c.setConversationInfo("t2", "acme", "web", "sl", "Contributor");
  EXPECT_EQ(c.childKey().secret, "twk_secret");
  // The slice changes from web to api. The key was minted for the old slice, so its secret must no
  // longer be used.
  c.setConversationInfo("t2", "acme", "api", "sl", "contributor");
  EXPECT_EQ(c.childKey().secret, "");
  EXPECT_EQ(c.childKey().id, "key_1");  // kept so it can be revoked
  c.setChildKey({"key_2", "twk_2", {}});
  // A new role alone is enough to drop the secret, as the key carries the role it was minted with.
  c.setConversationInfo("t2", "acme", "api", "sl", "reader");
  EXPECT_EQ(c.childKey().secret, "");
  EXPECT_EQ(c.meta().role, "reader");
}

TEST(ChildKeyName, CutAt64BytesOnACharacterBoundary) {
  // The prefix counts towards the limit: 5 bytes of "conv-" and 59 of the id make 64.
  EXPECT_EQ(ChildKeyName(std::string(70, 'a')), "conv-" + std::string(59, 'a'));
  // 58 ASCII bytes and then a three-byte character straddling byte 64.
  std::string id = std::string(58, 'b') + "\xe2\x82\xac" + "z";
  // The prefix and the 58 letters fill 63 bytes, so a plain cut at 64 would keep one byte of the
  // three. The whole character goes instead, and the name ends at 63 bytes.
  std::string name = ChildKeyName(id);
  EXPECT_EQ(name, "conv-" + std::string(58, 'b'));
  EXPECT_TRUE(ValidUTF8(name));
  EXPECT_EQ(ChildKeyName("short"), "conv-short");
}

v1::ConversationEvent event(const std::string& role, const std::string& type, const std::string& text) {
  v1::ConversationEvent e;
  e.set_role(role);
  e.set_type(type);
  e.set_text(text);
  return e;
}

TEST(RenderTranscript, LabelsKeepsMessagesAndToolCallsAndTheLastBytes) {
  // A status event and a blank message leave no entry, and without entries not even the header is
  // written.
  EXPECT_EQ(RenderTranscript({event("user", "status", "x"), event("agent", "message", "  ")}), "");
  // Four of the six events are kept, with their text trimmed; reasoning and delta are left out. A
  // blank line parts the entries.
  std::string t = RenderTranscript({event("user", "message", " hi "), event("agent", "message", "yo"),
                                    event("system", "message", "note"), event("tool", "tool_call", "ls"),
                                    event("agent", "reasoning", "hidden"), event("agent", "delta", "no")});
  EXPECT_EQ(t,
            "You are resuming an existing conversation. The transcript so far is below; use it as context and do not "
            "repeat work already completed.\n\n--- transcript start ---\n[User] hi\n\n[Assistant] yo\n\n[System] "
            "note\n\n[Tool call] ls\n--- transcript end ---");

  // 30000 bytes of entries: the last 24000 stay; a character cut at the
  // start is dropped.
  std::string big = std::string(5989, 'a') + "\xc3\xa9" + std::string(23999, 'z');
  // The last 24000 bytes are the second byte of the two-byte character and 23999 letters z. That
  // lone byte is dropped, and the label at the front is cut away with the rest.
  std::string out = RenderTranscript({event("user", "message", big)});
  // The searched text is 10 bytes long with its newline, so the body starts right after the
  // header.
  std::string body = out.substr(out.find("start ---\n") + 10);
  body = body.substr(0, body.find("\n--- transcript end"));
  EXPECT_EQ(body, std::string(23999, 'z'));
  EXPECT_TRUE(ValidUTF8(out));
}

}  // namespace
}  // namespace tw::agentd
