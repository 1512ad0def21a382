/*
 * Checks the bookkeeping that keeps passthrough and cached opens of an inode apart, and the
 * patching of the INIT exchange, without a kernel or a mount. The open tables run against a fake
 * registrar that records descriptors and closed ids, so a test can compare both the answers and
 * the side effects. The INIT tests build raw request and reply buffers by hand, pass them through
 * in wire order, and read the patched words back by offset.
 */
#include "mount/fuse_passthrough.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::mount {
namespace {

// A backing registrar that hands out ids 1, 2, … unless told to fail.
struct FakeBackings {
  // Taken from the front, one per registration; once it is empty, registrations succeed.
  std::deque<int32_t> failures;  // -errno results of the next registrations
  // Filled before the outcome is chosen, so failed attempts are in it too.
  std::vector<int> opened;       // descriptors registered
  std::vector<int32_t> closed;
  int32_t next = 1;
  // The callbacks capture this object, so it must outlive the table and stay where it is. The
  // table holds a mutex and cannot be moved; returning it as a temporary builds it directly in the
  // caller's variable.
  PassthroughOpens table() {
    return PassthroughOpens(
        [this](int fd) {
          opened.push_back(fd);
          if (!failures.empty()) {
            int32_t e = failures.front();
            failures.pop_front();
            return e;
          }
          return next++;
        },
        [this](int32_t id) { closed.push_back(id); });
  }
};

// Each step opens (`content` empty: not a passthrough candidate) or
// releases a descriptor; opens check their answer.
struct PtStep {
  // When false, the step is a release and only `fh` matters: the table finds the inode from the
  // descriptor.
  bool open;
  uint64_t ino, fh;
  std::string content = {};
  OpenMode want = OpenMode::Cached;
  // Stays 0 for Cached and Stale answers, which carry no backing id.
  int32_t id = 0;
};

TEST(PassthroughOpens, OpensOfAnInodeNeverMixPassthroughAndPageCache) {
  constexpr auto C = OpenMode::Cached, S = OpenMode::Stale, P = OpenMode::Passthrough;
  struct Case {
    std::string name;
    std::deque<int32_t> failures;
    std::vector<PtStep> steps;
    std::vector<int32_t> closed;
    // Attempts, not successes: the -ELOOP case expects 2 although only one id was handed out.
    size_t registrations;
  };
  // In the writer case, descriptor 10 registers id 1, and 11 and 12 are Stale and leave no record.
  // Releasing 10 therefore ends the inode's last open and closes id 1, and descriptor 13 registers
  // afresh as id 2.
  const std::vector<Case> cases = {
      {"readers of one inode share a backing, closed with the last",
       {},
       {{true, 1, 10, "h", P, 1}, {true, 1, 11, "h", P, 1}, {false, 1, 10}, {false, 1, 11}, {true, 1, 12, "h", P, 2}},
       {1},
       2},
      {"a writer beside a passthrough reader is stale, so is a reader of its copy",
       {},
       {{true, 1, 10, "h", P, 1}, {true, 1, 11, "", S}, {true, 1, 12, "", S}, {false, 1, 10}, {true, 1, 13, "h", P, 2}},
       {1},
       2},
      {"a cached open keeps passthrough off until it ends",
       {},
       {{true, 1, 10, "", C}, {true, 1, 11, "h", C}, {false, 1, 10}, {false, 1, 11}, {true, 1, 12, "h", P, 1}},
       {},
       1},
      {"another content of a passthrough inode is stale",
       {},
       {{true, 1, 10, "h1", P, 1}, {true, 1, 11, "h2", S}, {false, 1, 11}, {false, 1, 10}},
       {1},
       1},
      {"inodes are apart", {}, {{true, 1, 10, "h", P, 1}, {true, 2, 11, "", C}, {true, 2, 12, "h", C}}, {}, 1},
      {"a refused registration falls back and is not tried again",
       {-EPERM},
       {{true, 1, 10, "h", C}, {false, 1, 10}, {true, 2, 11, "h", C}},
       {},
       1},
      {"a file that cannot back falls back for its own open",
       {-ELOOP},
       {{true, 1, 10, "h", C}, {false, 1, 10}, {true, 1, 11, "h", P, 1}},
       {},
       2},
      {"a release of an unknown descriptor changes nothing",
       {},
       {{true, 1, 10, "h", P, 1}, {false, 1, 99}, {true, 1, 11, "", S}},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackings fake;
    fake.failures = c.failures;
    PassthroughOpens t = fake.table();
    t.enable();
    for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE("step " + std::to_string(i));
      const PtStep& s = c.steps[i];
      if (!s.open) {
        t.released(s.fh);
        continue;
      }
      // An empty string becomes a null pointer, which is how the table is told that an open is no
      // candidate.
      OpenAnswer a = t.opened(s.ino, s.fh, s.content.empty() ? nullptr : &s.content);
      EXPECT_EQ(int(a.mode), int(s.want));
      EXPECT_EQ(a.backingID, s.id);
    }
    // Ids still in use after the last step are not expected here, since only a release closes one.
    EXPECT_EQ(fake.closed, c.closed);
    EXPECT_EQ(fake.opened.size(), c.registrations);
  }
}

TEST(PassthroughOpens, NothingIsRecordedUntilEnabled) {
  FakeBackings fake;
  PassthroughOpens t = fake.table();
  std::string h = "h";
  EXPECT_EQ(int(t.opened(1, 10, &h).mode), int(OpenMode::Cached));
  t.enable();
  // The open made before is not counted as a cached one.
  EXPECT_EQ(int(t.opened(1, 11, &h).mode), int(OpenMode::Passthrough));
  // Descriptor 10 was never recorded, so this does nothing; releasing 11 ends the only passthrough
  // open and closes id 1.
  t.released(10);
  t.released(11);
  EXPECT_EQ(t.backings(), 0u);
  EXPECT_EQ(fake.closed, std::vector<int32_t>{1});
}

// An INIT request with the kernel's flags, and the reply libfuse makes.
std::vector<char> initRequest(uint64_t unique, uint32_t flags, uint32_t flags2) {
  // A 40-byte header, then the body. Body offsets 12 and 16 hold the two flag words, hence bytes
  // 52 and 56 of the buffer.
  std::vector<char> b(40 + 64, 0);
  uint32_t len = uint32_t(b.size()), op = 26, major = 7, minor = 44;
  std::memcpy(&b[0], &len, 4);
  std::memcpy(&b[4], &op, 4);
  std::memcpy(&b[8], &unique, 8);
  std::memcpy(&b[40], &major, 4);
  std::memcpy(&b[44], &minor, 4);
  std::memcpy(&b[52], &flags, 4);
  std::memcpy(&b[56], &flags2, 4);
  return b;
}

// Header and body are separate buffers because the patching code expects the body in the second
// iovec.
struct InitReply {
  char header[16] = {};
  char out[64] = {};
  InitReply(uint64_t unique, int32_t error) {
    std::memcpy(header + 4, &error, 4);
    std::memcpy(header + 8, &unique, 8);
    uint32_t flags = 1;  // something libfuse chose
    std::memcpy(out + 12, &flags, 4);
  }
  uint32_t at(size_t off) const {
    uint32_t v;
    std::memcpy(&v, out + off, 4);
    return v;
  }
};

TEST(PassthroughInit, AsksOnlyWhenOfferedAndWanted) {
  // The passthrough flag is bit 37 of the combined flags, so bit 5 of the second word.
  constexpr uint32_t kExt = 1u << 30, kPassthrough = 1u << 5;
  struct Case {
    std::string name;
    bool wanted;
    uint32_t flags, flags2;
    uint64_t replyTo;
    int32_t error;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"offered and wanted", true, kExt, kPassthrough, 7, 0, true},
      {"not offered", true, kExt, 0, 7, 0, false},
      {"flags2 not valid without the extension flag", true, 0, kPassthrough, 7, 0, false},
      {"not wanted", false, kExt, kPassthrough, 7, 0, false},
      {"INIT refused", true, kExt, kPassthrough, 7, -EPROTO, false},
      {"a reply to another request", true, kExt, kPassthrough, 8, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassthroughInit init(c.wanted);
    auto req = initRequest(7, c.flags, c.flags2);
    init.request(req.data(), req.size());
    InitReply r(c.replyTo, c.error);
    iovec iov[2] = {{r.header, sizeof r.header}, {r.out, sizeof r.out}};
    EXPECT_EQ(init.reply(iov, 2), c.asked);
    EXPECT_EQ(init.asked(), c.asked);
    // The bit set beforehand must survive: the patch adds to the flags and does not replace them.
    // Replies that did not ask stay as they were.
    EXPECT_EQ(r.at(12), c.asked ? (1u | kExt) : 1u);
    EXPECT_EQ(r.at(32), c.asked ? kPassthrough : 0u);
    EXPECT_EQ(r.at(36), c.asked ? 1u : 0u);
  }
}

// Only the first request is looked at: when it is not INIT nothing is
// ever asked.
TEST(PassthroughInit, OnlyTheFirstRequestCounts) {
  PassthroughInit init(true);
  auto other = initRequest(7, 1u << 30, 1u << 5);
  uint32_t lookup = 1;
  // Overwrites the opcode, so the first request is not INIT and the watcher stops looking; the
  // valid INIT that follows is ignored.
  std::memcpy(&other[4], &lookup, 4);
  init.request(other.data(), other.size());
  auto req = initRequest(8, 1u << 30, 1u << 5);
  init.request(req.data(), req.size());
  InitReply r(8, 0);
  iovec iov[2] = {{r.header, sizeof r.header}, {r.out, sizeof r.out}};
  EXPECT_FALSE(init.reply(iov, 2));
  EXPECT_EQ(r.at(32), 0u);
}

}  // namespace
}  // namespace tw::mount
