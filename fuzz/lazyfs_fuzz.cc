// The lazy workspace's records: journal lines, base manifest entries, and a
// whole journal read back from its folder. The first input byte picks which.
// Must hold: a line that decodes encodes to a line that decodes to the same
// record; an entry likewise; a journal's damage names a line inside it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "lazyfs/layer.h"
#include "lazyfs/manifest.h"

using tw::fuzz::Check;

namespace {

const std::string& scratch() {
  static const tw::fuzz::Scratch dir("tw-fuzz-lazyfs");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = tw::fuzz::Text(data, size);
  const std::string_view text = all.substr(1);
  switch (data[0] % 3) {
    case 0: {
      auto r = tw::lazyfs::decodeRecord(text);
      if (!r) break;
      std::string once;
      tw::lazyfs::appendRecordJSON(once, *r);
      auto again = tw::lazyfs::decodeRecord(once);
      Check(again.ok(), "encoded record does not decode", all);
      std::string twice;
      tw::lazyfs::appendRecordJSON(twice, *again);
      Check(twice == once, "record changes through encoding", all);
      break;
    }
    case 1: {
      auto e = tw::lazyfs::DecodeBaseEntry(text);
      if (!e) break;
      std::string once;
      tw::lazyfs::AppendBaseEntryJSON(once, *e);
      auto again = tw::lazyfs::DecodeBaseEntry(once);
      Check(again.ok(), "encoded entry does not decode", all);
      Check(*again == *e, "entry changes through encoding", all);
      break;
    }
    default: {
      const std::string& dir = scratch();
      std::error_code ec;
      for (const auto& f : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(f.path(), ec);
      const std::string index = dir + "/index";
      int fd = ::open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) std::abort();
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
      ::close(fd);
      (void)tw::lazyfs::RecordedBase(dir);
      auto damage = tw::lazyfs::FindJournalDamage(dir, {"/acme/web"});
      if (damage && *damage) {
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        Check((*damage)->Line >= 1 && (*damage)->Line <= lines, "damage names a line outside the journal", all);
        Check((*damage)->Offset < text.size(), "damage starts past the journal", all);
      }
      (void)tw::lazyfs::ReferencedHashes(dir);
    }
  }
  return 0;
}
