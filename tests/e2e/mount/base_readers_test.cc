// A base file read through the page cache while it is changed in place:
// the reader that opened it before goes on with what the file now holds.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

class BaseReadersE2E : public MountE2E {};

// The reader's descriptor was the cache object's, so its reads that missed
// the page cache (all of them, once the writer's open dropped the cached
// pages) returned the base without a word.
TEST_F(BaseReadersE2E, AnOpenReaderReadsWhatTheFileNowHolds) {
  struct readerCase {
    const char* name;
    size_t size;
    bool passthrough;  // off: every large file is read through the server
  };
  const readerCase cases[] = {
      {"small file", 3000, true},
      {"large file without passthrough", (1 << 20) + 123, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetEnv("TW_FUSE_PASSTHROUGH", c.passthrough ? "on" : "off");
    const std::string name = c.passthrough ? "small" : "large";
    std::string base = testserver::ContentModel::GeneratedData(c.size, 3);
    testserver::Content(server()).Commit({{"/alice/data/" + name + ".bin", file(base)}});
    std::string mnt = mountHome(name);
    fs::path f = fs::path(mnt) / "alice" / "data" / (name + ".bin");
    int reader = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    std::string head(100, '\0');
    ASSERT_EQ(::pread(reader, head.data(), head.size(), 0), ssize_t(head.size()));
    ASSERT_TRUE(head == base.substr(0, 100));

    int rw = ::open(f.c_str(), O_RDWR);
    ASSERT_GE(rw, 0) << std::strerror(errno);
    const size_t far = c.size - 500;
    ASSERT_EQ(::pwrite(rw, "changed", 7, 0), 7);
    ASSERT_EQ(::pwrite(rw, "changed", 7, off_t(far)), 7);
    ASSERT_EQ(::close(rw), 0);
    std::string edited = base;
    edited.replace(0, 7, "changed");
    edited.replace(far, 7, "changed");

    std::string all(c.size + 10, '\0');
    ASSERT_EQ(::pread(reader, all.data(), all.size(), 0), ssize_t(c.size));
    all.resize(c.size);
    EXPECT_TRUE(all == edited) << (all == base ? "the reader read the base" : "the reader read other bytes");
    EXPECT_TRUE(readFile(f) == edited);

    // Cut by path: the reader sees the end where the file now ends.
    ASSERT_EQ(::truncate(f.c_str(), 5), 0) << std::strerror(errno);
    char buf[16];
    EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 5);
    ::close(reader);
    EXPECT_EQ(readFile(f), "chang");
    EXPECT_EQ(statusJSON(mnt)["local_edits"], 1);
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  }
}

}  // namespace
}  // namespace tw::e2e
