// A turn's notifications as events: coalesced deltas on a manual clock,
// completed items, labels and runtime errors.
#include <gtest/gtest.h>

#include "agentd/codex_client.h"

namespace tw::agentd {
namespace {

// Feeds notifications to a CodexTurn by hand, with no child process, and checks the events it
// emits and the outcome it keeps. A recorder collects the events; its callback points back to it,
// so it is declared before the turn and outlives it. Where pacing matters, a manual clock stands
// still until a test moves it, which makes the pause between streamed updates exact without
// sleeping. The last tests leave the turn aside and check how single RPC lines and thread ids are
// decoded.
struct Recorder {
  std::vector<RuntimeEvent> events;
  RuntimeEmitFunc fn() {
    return [this](const RuntimeEvent& ev) { events.push_back(ev); };
  }
};

// Pastes both texts into the JSON unescaped, so they must not hold quotes, backslashes or control
// characters. The test of escapes writes its params out in full.
std::string delta(const std::string& item, const std::string& text) {
  return R"({"threadId":"t","itemId":")" + item + R"(","delta":")" + text + R"("})";
}

TEST(CodexTurn, DeltasAreCoalescedPerItemEvery60ms) {
  auto clock = std::make_shared<ManualClock>();
  Recorder rec;
  CodexTurn turn(rec.fn(), clock);
  turn.HandleNotification("item/agentMessage/delta", delta("m1", "a"));
  clock->Advance(std::chrono::milliseconds(10));
  turn.HandleNotification("item/agentMessage/delta", delta("m1", "b"));
  // Another item has its own pace.
  turn.HandleNotification("item/reasoning/summaryTextDelta", delta("r1", "x"));
  // Now at 70 ms. m1 was last sent at 0 and r1 at 10, so r1 has waited exactly 60 ms and the pause
  // must already count as over. Each update carries the item's whole text so far: "abc" includes
  // the "b" held back at 10 ms.
  clock->Advance(std::chrono::milliseconds(60));
  turn.HandleNotification("item/agentMessage/delta", delta("m1", "c"));
  // Summary and text deltas of a reasoning item share one entry, so "y" is joined to the "x" that
  // came by the other method.
  turn.HandleNotification("item/reasoning/textDelta", delta("r1", "y"));
  // One millisecond short of the pause: "d" is added to the item's text but not sent. There is no
  // timer, so held text waits for a later delta or the item's completion.
  clock->Advance(std::chrono::milliseconds(59));
  turn.HandleNotification("item/agentMessage/delta", delta("m1", "d"));
  // Undecodable params and deltas without an item are dropped.
  turn.HandleNotification("item/agentMessage/delta", "[1]");
  turn.HandleNotification("item/agentMessage/delta", R"({"delta":"z"})");
  turn.HandleNotification("item/agentMessage/delta", R"({"itemId":"m2","delta":7})");

  struct Want {
    std::string type, item, text;
  };
  const Want want[] = {
      {"message_delta", "m1", "a"},
      {"reasoning_delta", "r1", "x"},
      {"message_delta", "m1", "abc"},
      {"reasoning_delta", "r1", "xy"},
  };
  ASSERT_EQ(rec.events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    const auto& ev = rec.events[i];
    EXPECT_EQ(ev.Role, "agent");
    EXPECT_EQ(ev.Type, want[i].type);
    EXPECT_EQ(ev.ItemID, want[i].item);
    EXPECT_EQ(ev.Text, want[i].text);
    EXPECT_TRUE(ev.Ephemeral);
    EXPECT_FALSE(ev.Final);
    EXPECT_EQ(ev.Data, "");
  }
  // Only m1 and r1 are open. The delta for m2 is rejected before an entry is made for it.
  EXPECT_EQ(turn.openItems(), 2u);
}

// An update of a long text can take longer than the pause between updates:
// the pause still follows it, instead of every later delta sending the whole
// text again.
TEST(CodexTurn, TheUpdatePauseCountsFromTheEndOfASlowEmit) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::string> texts;
  CodexTurn turn(
      [&](RuntimeEvent&& ev) {
        texts.push_back(ev.Text);
        clock->Advance(std::chrono::milliseconds(100));  // a slow send
      },
      clock);
  // "a" is sent at 0 and its emit ends at 100. "b", "c" and "d" come at 115, 130 and 145, only 15
  // to 45 ms after that end, and are held; "e" at 165 is 65 ms after it and sends everything.
  // Counted from the start of the emit, "b" would already be 115 ms late and go out.
  for (const char* d : {"a", "b", "c", "d"}) {
    turn.HandleNotification("item/agentMessage/delta", delta("m1", d));
    clock->Advance(std::chrono::milliseconds(15));
  }
  clock->Advance(std::chrono::milliseconds(5));
  turn.HandleNotification("item/agentMessage/delta", delta("m1", "e"));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "abcde"}));
}

TEST(CodexTurn, DeltaParamsOfEveryShapeReadAsTheGeneralParserReadsThem) {
  // The usual shape is scanned; escapes, nulls, repeated members and text
  // that is not valid UTF-8 or not JSON must come out as the general parser
  // has them (repeated members: the last one counts; invalid UTF-8: U+FFFD).
  struct Case {
    const char* name;
    std::string params;
    bool emitted;
    std::string text;
  };
  // A null or absent delta is empty text and still makes an event, while a null item id leaves
  // nothing to file the text under and drops it. In "repeated delta ending null" the scan has
  // already read "x" when the null sends it to the general parser, so its partial result must be
  // thrown away.
  const Case cases[] = {
      {"escapes", R"({"itemId":"m","delta":"a\"b\\\u00e9\n"})", true, "a\"b\\\xc3\xa9\n"},
      {"other members of any type", R"({"x":{"a":[1,2.5,{"b":null}]},"itemId":"m","delta":"d","y":true})", true, "d"},
      {"null delta", R"({"itemId":"m","delta":null})", true, ""},
      {"no delta", R"({"itemId":"m"})", true, ""},
      {"repeated delta", R"({"itemId":"m","delta":"x","delta":"y"})", true, "y"},
      {"repeated delta ending null", R"({"itemId":"m","delta":"x","delta":null})", true, ""},
      {"repeated item", R"({"itemId":"a","delta":"x","itemId":"m"})", true, "x"},
      {"null item", R"({"itemId":null,"delta":"x"})", false, ""},
      {"item not a string", R"({"itemId":1,"delta":"x"})", false, ""},
      {"delta not a string", R"({"itemId":"m","delta":["x"]})", false, ""},
      {"invalid UTF-8", "{\"itemId\":\"m\",\"delta\":\"a\xff\"}", true, "a\xef\xbf\xbd"},
      {"cut short", R"({"itemId":"m","delta":"x")", false, ""},
      {"trailing text", R"({"itemId":"m","delta":"x"} x)", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // A new turn for each case, because an item's first delta goes out at once and a later one
    // could be held back by the pause.
    CodexTurn turn(rec.fn(), std::make_shared<ManualClock>());
    turn.HandleNotification("item/agentMessage/delta", c.params);
    ASSERT_EQ(rec.events.size(), c.emitted ? 1u : 0u);
    if (!c.emitted) continue;
    EXPECT_EQ(rec.events[0].ItemID, "m");
    EXPECT_EQ(rec.events[0].Text, c.text);
  }
}

TEST(CodexTurn, AnItemsTextStopsGrowingAtTheLineLimit) {
  auto clock = std::make_shared<ManualClock>();
  Recorder rec;
  CodexTurn turn(rec.fn(), clock);
  // 9,437,184 bytes, sent twice, make 18,874,368. The second event must be cut to kCodexMaxLine
  // exactly, which needs a limit no larger than that sum.
  std::string nine(9u << 20, 'x');
  turn.HandleNotification("item/agentMessage/delta", delta("m", nine));
  // Steps past the pause, or the second piece would be added to the text without an event to
  // measure.
  clock->Advance(std::chrono::milliseconds(100));
  turn.HandleNotification("item/agentMessage/delta", delta("m", nine));
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[1].Text.size(), kCodexMaxLine);
}

TEST(CodexTurn, CompletedItemsBecomeEvents) {
  struct Case {
    const char* name;
    std::string item;  // raw item JSON
    std::string role, type, text;  // role empty: no event
    // Set for each event here except the agent message, whose Data stays empty.
    bool dataIsItem;
  };
  // Texts and labels come out trimmed, and blank parts are left out: the paths "a.txt" and " "
  // give "edit a.txt", an empty list of changes gives "file change", and a blank tool without a
  // server gives "tool call". An unknown type without text is labelled with the type itself.
  const Case cases[] = {
      {"agent message", R"({"id":"i","type":"agentMessage","text":"  Done. "})", "agent", "message", "Done.", false},
      {"blank agent message", R"({"id":"i","type":"agentMessage","text":"  "})", "", "", "", false},
      {"reasoning", R"({"id":"i","type":"reasoning","text":"why "})", "agent", "reasoning", "why", true},
      {"blank reasoning", R"({"id":"i","type":"reasoning"})", "", "", "", false},
      {"user message", R"({"id":"i","type":"userMessage","text":"hi"})", "", "", "", false},
      {"command", R"({"id":"i","type":"commandExecution","command":" make test ","exitCode":null})", "tool",
       "tool_call", "make test", true},
      {"file change", R"({"id":"i","type":"fileChange","changes":[{"path":"a.txt","kind":"add"},{"path":" "}]})",
       "tool", "tool_call", "edit a.txt", true},
      {"patch", R"({"id":"i","type":"patchApply","changes":[]})", "tool", "tool_call", "file change", true},
      {"mcp", R"({"id":"i","type":"mcpToolCall","server":"fs","tool":" read "})", "tool", "tool_call", "fs.read",
       true},
      {"mcp without server", R"({"id":"i","type":"mcpToolCall","tool":" "})", "tool", "tool_call", "tool call", true},
      {"search", R"({"id":"i","type":"webSearch","query":" docs "})", "tool", "tool_call", "search: docs", true},
      {"blank search", R"({"id":"i","type":"webSearch"})", "tool", "tool_call", "web search", true},
      {"todo", R"({"id":"i","type":"todoList","items":[{"text":"x"}]})", "tool", "tool_call", "todo list", true},
      {"other with text", R"({"id":"i","type":"contextCompaction","text":" compacted "})", "agent", "delta",
       "compacted", true},
      {"other without text", R"({"id":"i","type":" imageView "})", "agent", "delta", "imageView", true},
      {"not an object", R"("item")", "", "", "", false},
      {"field of the wrong type", R"({"id":"i","type":"commandExecution","command":7})", "", "", "", false},
      {"null item", "null", "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    Recorder rec;
    CodexTurn turn(rec.fn(), clock);
    // Opens an entry for item "i", so that the check for no open items can fail if completion
    // forgets to erase it. The update this sends is cleared, leaving only what the completion
    // emits.
    turn.HandleNotification("item/agentMessage/delta", delta("i", "partial"));
    rec.events.clear();
    turn.HandleNotification("item/completed", R"({"threadId":"t","item":)" + c.item + "}");
    if (c.role.empty()) {
      EXPECT_TRUE(rec.events.empty());
      // Open items are not checked for these cases: an item that cannot be decoded has no known
      // id, so its deltas stay.
      continue;
    }
    ASSERT_EQ(rec.events.size(), 1u);
    const auto& ev = rec.events[0];
    EXPECT_EQ(ev.Role, c.role);
    EXPECT_EQ(ev.Type, c.type);
    EXPECT_EQ(ev.Text, c.text);
    EXPECT_EQ(ev.ItemID, "i");
    EXPECT_FALSE(ev.Ephemeral);
    // Data is the item as it stood in the params, so its spacing and member order must come
    // through unchanged.
    EXPECT_EQ(ev.Data, c.dataIsItem ? c.item : "");
    // The item's accumulated deltas are gone.
    EXPECT_EQ(turn.openItems(), 0u);
  }
}

TEST(CodexTurn, ABlankMessageStillDiscardsItsDeltas) {
  Recorder rec;
  CodexTurn turn(rec.fn(), std::make_shared<ManualClock>());
  turn.HandleNotification("item/agentMessage/delta", delta("i", "x"));
  turn.HandleNotification("item/completed", R"({"item":{"id":"i","type":"agentMessage","text":" "}})");
  EXPECT_EQ(turn.openItems(), 0u);
  // The one event is the streamed "x"; the blank message erases the entry and adds nothing.
  EXPECT_EQ(rec.events.size(), 1u);
}

TEST(CodexTurn, RuntimeErrorsEndTheTurn) {
  struct Case {
    const char* name;
    std::string params;
    std::string text;
  };
  // Without a usable message the raw JSON becomes the text. That is why the blank string keeps its
  // quotes and the object with a blank message appears whole. A missing error, or params that are
  // not an object, gives the fixed sentence.
  const Case cases[] = {
      {"string", R"({"error":"model overloaded"})", "model overloaded"},
      {"object", R"({"error":{"message":"rate limited","code":429}})", "rate limited"},
      {"object with a blank message", R"({"error":{"message":" ","code":1}})", R"({"message":" ","code":1})"},
      {"blank string", R"({"error":"  "})", R"("  ")"},
      {"array", R"({"error":[1,2]})", "[1,2]"},
      {"no error member", R"({})", "agent runtime reported an error"},
      {"undecodable params", R"(7)", "agent runtime reported an error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    int wakes = 0;
    CodexTurn turn(rec.fn(), nullptr, [&] { ++wakes; });
    turn.HandleNotification("error", c.params);
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].Role, "system");
    EXPECT_EQ(rec.events[0].Type, "error");
    EXPECT_EQ(rec.events[0].Text, c.text);
    EXPECT_EQ(rec.events[0].ItemID, "");
    EXPECT_TRUE(turn.done());
    EXPECT_EQ(turn.outcome().Text(), "codex turn error: " + c.text);
    // finish() stores the outcome and sets done before it calls wake, so whoever is woken finds
    // both in place.
    EXPECT_EQ(wakes, 1);
    // The first outcome stands, and a finished turn passes nothing on.
    turn.HandleNotification("turn/completed", "{}");
    turn.HandleNotification("item/completed", R"({"item":{"id":"x","type":"agentMessage","text":"late"}})");
    // The two notifications above are stopped by the done() check in HandleNotification. This
    // direct call reaches the second guard, inside finish(), which must neither replace the error
    // with success nor wake again.
    turn.finish({});
    EXPECT_EQ(turn.outcome().Text(), "codex turn error: " + c.text);
    EXPECT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(wakes, 1);
  }
}

TEST(CodexTurn, UnknownNotificationsAreIgnored) {
  Recorder rec;
  CodexTurn turn(rec.fn(), nullptr);
  turn.HandleNotification("turn/started", "{}");
  // Shaped like a completed item, text included, but only completion turns an item into an event.
  turn.HandleNotification("item/started", R"({"item":{"id":"i","type":"agentMessage","text":"x"}})");
  EXPECT_TRUE(rec.events.empty());
  EXPECT_FALSE(turn.done());
  // This turn has no wake callback, so it also covers finish() without one.
  turn.HandleNotification("turn/completed", "{}");
  EXPECT_TRUE(turn.done());
  EXPECT_TRUE(turn.outcome().ok());
}

TEST(CodexRPC, DecodesLines) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    // All but `method` are raw JSON text: a string id keeps its quotes, and a null result reads as
    // "null", which tells it apart from an absent one, read as empty.
    std::string id, method, params, result, error;
  };
  const Case cases[] = {
      {"request", R"({"id":"a b","method":"m","params":{"x":[1, 2]}})", true, R"("a b")", "m", R"({"x":[1, 2]})", "",
       ""},
      {"response", R"({"result":null,"id":3})", true, "3", "", "", "null", ""},
      {"error", R"({"id":3,"error":{"code":1,"message":"m"}})", true, "3", "", "", "", R"({"code":1,"message":"m"})"},
      {"float id", R"({"id":1.5,"method":"m"})", true, "1.5", "m", "", "", ""},
      {"method not a string", R"({"id":1,"method":5})", false, "", "", "", "", ""},
      {"error not an object", R"({"id":1,"error":"x"})", false, "", "", "", "", ""},
      {"array", "[1]", false, "", "", "", "", ""},
      {"trailing text", R"({"id":1} x)", false, "", "", "", "", ""},
      // A lone surrogate escape reads as U+FFFD, as a standard decoder has
      // it, instead of losing the line (a message, a turn's end).
      {"lone high surrogate", R"({"method":"m","params":{"text":"hi \ud83d"}})", true, "", "m",
       R"({"text":"hi \ufffd"})", "", ""},
      {"lone low surrogate before a pair", R"({"method":"m","params":{"t":"\udc00\ud83d\ude00"}})", true, "", "m",
       R"({"t":"\ufffd\ud83d\ude00"})", "", ""},
      {"escaped backslash", R"({"method":"m","params":{"t":"\\ud83d \ud83d\\"}})", true, "", "m",
       R"({"t":"\\ud83d \ufffd\\"})", "", ""},
      {"still broken", R"({"method":"m","params":{"t":"\ud83d})", false, "", "", "", "", ""},
      // Nesting as deep as a standard decoder takes, and deeper (dropped, not
      // a crash of the reader).
      {"nested deeply", R"({"method":"m","params":)" + std::string(9999, '[') + std::string(9999, ']') + "}", true,
       "", "m", std::string(9999, '[') + std::string(9999, ']'), "", ""},
      {"nested too deeply", R"({"method":"m","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = DecodeRPCLine(c.line);
    ASSERT_EQ(m.has_value(), c.ok);
    if (!m) continue;
    EXPECT_EQ(m->id, c.id);
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(m->params, c.params);
    EXPECT_EQ(m->result, c.result);
    EXPECT_EQ(m->error, c.error);
  }
}

TEST(CodexRPC, ThreadIDs) {
  EXPECT_EQ(ParseThreadID(R"({"thread":{"id":"t1","x":1}})"), "t1");
  // Empty input, a missing member, a wrong type and text that is not JSON all read as an empty id,
  // so a caller has one value to test for.
  for (const char* bad : {"", "{}", R"({"thread":"t1"})", R"({"thread":{"id":5}})", "not json"}) {
    EXPECT_EQ(ParseThreadID(bad), "") << bad;
  }
}

}  // namespace
}  // namespace tw::agentd
