// The archive readers: the release archive (tar.gz, zip) and the runner's
// checkout (tar.gz, streamed). The first input byte picks the reader and,
// for the runner, the piece size. Must hold: the program taken keeps its
// size limit; the runner writes nothing outside its folder.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_check.h"
#include "runner/archive.h"
#include "selfupdate/archive.h"

using tw::fuzz::Check;

namespace {

std::filesystem::path scratch() {
  static const tw::fuzz::Scratch dir("tw-fuzz-archive");
  return dir.path();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = tw::fuzz::Text(data, size);
  const std::string_view archive = all.substr(1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      const char* asset = data[0] % 3 == 0 ? "tw_linux_amd64.tar.gz" : "tw_windows_amd64.zip";
      auto program = tw::selfupdate::extractTW(asset, archive, 4096);
      if (program) Check(program->size() <= 4096, "program over the size limit", all);
      break;
    }
    default: {
      const std::filesystem::path work = scratch() / "work";
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
      std::filesystem::create_directories(work, ec);
      {
        tw::runner::ArchiveExtractor x(work.string());
        const size_t piece = 1 + data[0] / 3;
        tw::Err err;
        for (size_t at = 0; at < archive.size() && !err; at += piece) err = x.Write(archive.substr(at, piece));
        if (!err) (void)x.Finish();
      }
      for (const auto& e : std::filesystem::directory_iterator(scratch(), ec)) {
        Check(e.path() == work, "runner wrote outside its folder", all);
      }
      for (const auto& e : std::filesystem::recursive_directory_iterator(work, ec)) {
        Check(!e.is_symlink(), "runner wrote a link", all);
      }
      const std::string name(archive.substr(0, archive.find('\0')).substr(0, 256));
      if (auto p = tw::runner::ArchiveEntryPath(name)) {
        Check(!p->empty() && (*p)[0] != '/', "entry path not relative", all);
        Check(("/" + *p + "/").find("/../") == std::string::npos, "entry path climbs out", all);
      }
    }
  }
  return 0;
}
