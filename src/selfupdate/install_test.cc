// Installation pieces: keys and signatures, checksum lines, archives, the
// test run and the swap with failing file operations.
#include "selfupdate/install.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "harness/temp_dir.h"
#include "selfupdate/archive.h"
#include "server/release_build.h"

namespace tw::selfupdate {
namespace {

namespace fs = std::filesystem;
using testserver::TarEntry;
using testserver::ZipEntry;

// Bytes that do not compress.
std::string noise(size_t n) {
  // The fixed seed gives the same bytes on every run, since the standard defines the sequence of
  // mt19937. The "cut short" archive below depends on such bytes: its first 2000 must end well
  // inside the compressed stream.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Any failure to read becomes the text "<missing>", so a table can expect an absent file with the
// same comparison as a content.
std::string slurp(const fs::path& p) { return ReadFile(p.string()).value_or("<missing>"); }

TEST(KeyText, DecodingAndSources) {
  // The same key in two forms: 32 bytes of 0x07, and "07" written 32 times, which is 64
  // hexadecimal digits.
  std::string bytes32(32, '\x07');
  std::string hex32;
  for (int i = 0; i < 32; i++) hex32 += "07";
  struct Case {
    std::string text, want, err;
  };
  // Each text passes through hexadecimal, padded and unpadded base64 in that order. "AAEC" would
  // be 00 01 02 in base64 but is also valid hexadecimal. "abc" has an odd length and is no
  // multiple of four, so the unpadded form takes it: 26, 27, 28 are the bits 011010 011011 011100,
  // giving 69 b7 with two bits left over. "AAECAw=" has seven characters, too few for the padded
  // form, and the unpadded one refuses the '='. Wanted bytes carry an explicit length because some
  // contain a NUL.
  std::vector<Case> cases = {
      {"0aFF", std::string("\x0a\xff", 2), ""},
      {"AAEC", std::string("\xaa\xec", 2), ""},  // hexadecimal is tried first
      {"AAECAw==", std::string("\x00\x01\x02\x03", 4), ""},
      {"AAECAw", std::string("\x00\x01\x02\x03", 4), ""},
      {"abc", std::string("\x69\xb7", 2), ""},  // odd for hexadecimal, unpadded base64
      {"AAECAw=", "", "must be hex or base64 encoded"},
      {"not*base64", "", "must be hex or base64 encoded"},
  };
  for (const auto& c : cases) {
    auto r = decodeHexOrBase64(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }

  // A key in the environment of whoever runs the tests would win over the argument. The
  // expectations here also need a blank installerKey in releaseSettings(), which is looked at
  // before the default key.
  unsetenv("TW_RELEASE_PUBLIC_KEY");
  auto none = configuredReleasePublicKey("  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The outer star opens the Result, the inner one the optional. The blank and the newline around
  // the key are trimmed before decoding.
  EXPECT_EQ(**configuredReleasePublicKey(" " + hex32 + "\n"), bytes32);
  // Dropping two digits leaves 62, which still decode as hexadecimal, so it is the length check
  // that refuses the 31 bytes.
  EXPECT_EQ(configuredReleasePublicKey(hex32.substr(2)).error().Text(),
            "expected 32-byte Ed25519 public key, got 31 bytes");
  EXPECT_EQ(configuredReleasePublicKey("#!").error().Text(), "must be hex or base64 encoded");
  // The environment comes first.
  setenv("TW_RELEASE_PUBLIC_KEY", "#!", 1);
  // The search stops at the first text that is not blank. An unreadable key there is an error, and
  // the valid default behind it is not used instead.
  EXPECT_FALSE(configuredReleasePublicKey(hex32));
  // Candidates are trimmed before they are tested for emptiness, so a variable of blanks counts as
  // unset.
  setenv("TW_RELEASE_PUBLIC_KEY", "   ", 1);
  EXPECT_EQ(**configuredReleasePublicKey(hex32), bytes32);
  // The environment belongs to the whole process; a value left here would reach tests that run
  // later in it.
  unsetenv("TW_RELEASE_PUBLIC_KEY");
}

TEST(ChecksumsSignature, Forms) {
  auto key = testserver::MakeReleaseKey();
  ASSERT_TRUE(key) << key.error().Text();
  // Signatures of this second key have the right length and form, so they get past the parsing and
  // fail only in the Ed25519 check.
  auto other = testserver::MakeReleaseKey();
  ASSERT_TRUE(other);
  // The digest need not be a real one: the signature covers the bytes of the list, and nothing
  // here reads its lines.
  std::string list = "abc  tw_linux_amd64.tar.gz\n";
  std::string sig = *key->Sign(list);
  std::string hexSig;
  for (unsigned char c : sig) hexSig += fmt::format("{:02x}", c);
  std::string b64 = testserver::ReleaseKey{"", sig}.PublicBase64();  // base64 of the signature bytes
  // 64 bytes are 21 groups of three and one byte over, so the padded text has 88 characters and
  // ends in "==". Without those, 86 remain, which the padded decoder refuses because 86 is no
  // multiple of four.
  std::string b64raw = b64;
  while (!b64raw.empty() && b64raw.back() == '=') b64raw.pop_back();
  struct Case {
    std::string name, list, sig, err;
  };
  const std::string bad = "checksums.txt signature verification failed";
  // Exactly 64 bytes are taken as raw before any trimming, so a raw signature may begin or end
  // with a byte that looks like white space. Other forms are trimmed and decoded. Errors with the
  // "invalid checksums.txt.sig" prefix mean the signature could not be read; `bad` means it was
  // read but does not fit this key and list. "short" lacks two digits: 126 digits make 63 bytes.
  std::vector<Case> cases = {
      {"raw", list, sig, ""},
      {"hex with newline", list, hexSig + "\n", ""},
      {"upper hex", list, "  " + ToUpperASCII(hexSig) + "  ", ""},
      {"base64", list, b64 + "\n", ""},
      {"base64 unpadded", list, b64raw, ""},
      {"empty", list, "", "invalid checksums.txt.sig: empty signature"},
      {"blank", list, " \n", "invalid checksums.txt.sig: empty signature"},
      {"short", list, hexSig.substr(2), "invalid checksums.txt.sig: expected 64-byte Ed25519 signature, got 63 bytes"},
      {"garbage", list, "%%%", "invalid checksums.txt.sig: must be hex or base64 encoded"},
      {"other key", list, *other->Sign(list), bad},
      {"list changed", "abd  tw_linux_amd64.tar.gz\n", sig, bad},
  };
  for (const auto& c : cases) {
    // Success reads as an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(verifyReleaseChecksumsSignature(key->publicRaw, c.list, c.sig).Text(), c.err) << c.name;
  }
}

TEST(ChecksumLines, Table) {
  std::string archive = "archive bytes";
  std::string sum = testserver::Sha256Hex(archive);
  // It has the shape of a digest but does not match the archive, so a case passes only if its line
  // is skipped or fails if that line decides.
  std::string wrong(64, '0');
  const std::string asset = "tw_linux_amd64.tar.gz";
  struct Case {
    std::string name, list, err;
  };
  // A line counts only with exactly two fields, and '\r' is white space, so CRLF endings do no
  // harm. One leading star is removed from the name; with two, "*tw_linux_amd64.tar.gz" remains
  // and does not match. The first line naming the asset settles the result, even when a later one
  // would fit. The line of 70000 characters is over the limit of 65536 and ends the search, so the
  // correct line after it is not reached.
  std::vector<Case> cases = {
      {"plain", sum + "  " + asset + "\n", ""},
      {"star", sum + " *" + asset + "\n", ""},
      {"upper digest, CRLF", ToUpperASCII(sum) + "\t" + asset + "\r\n", ""},
      {"others first", wrong + "  tw_darwin_amd64.tar.gz\n\njunk\n" + sum + "  " + asset, ""},
      {"three fields ignored", wrong + "  " + asset + " extra\n" + sum + "  " + asset + "\n", ""},
      {"first decides", wrong + "  " + asset + "\n" + sum + "  " + asset + "\n", "checksum mismatch for " + asset},
      {"case of the name counts", sum + "  TW_linux_amd64.tar.gz\n", "no checksum for " + asset},
      {"two stars", sum + "  **" + asset + "\n", "no checksum for " + asset},
      {"empty", "", "no checksum for " + asset},
      {"after a long line", std::string(70000, 'x') + "\n" + sum + "  " + asset + "\n", "no checksum for " + asset},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyChecksum(c.list, asset, archive).Text(), c.err) << c.name;
}

TEST(Extract, Archives) {
  const std::string tgz = "tw_linux_amd64.tar.gz", zip = "tw_windows_amd64.zip";
  // With "/tw" the name has 123 characters, more than the 100 bytes of the name field in a tar
  // header, so the reader must handle a longer form of name.
  std::string longDir(120, 'd');
  struct Case {
    std::string name, asset, archive, want, err;
  };
  // The third member of a tar entry is its type: '5' a folder, '2' a symbolic link, '1' a hard
  // link. Entries of these types named tw are passed over, so ONE is found after three of them. In
  // a zip entry, false stores the bytes uncompressed. The program's name depends on the asset:
  // tw.exe does not count in a tar, nor tw in a zip.
  std::vector<Case> cases = {
      {"nested", tgz, testserver::TarGz({{"a", "", '5'}, {"a/b/README", "r"}, {"a/b/tw", "PROGRAM"}}), "PROGRAM", ""},
      {"first regular file wins", tgz,
       testserver::TarGz({{"x/tw", "", '5'}, {"tw", "", '2', "elsewhere"}, {"h/tw", "", '1', "x"}, {"tw", "ONE"},
                          {"y/tw", "TWO"}}),
       "ONE", ""},
      {"long name", tgz, testserver::TarGz({{longDir + "/tw", "LONG"}}), "LONG", ""},
      {"only a link and a folder", tgz, testserver::TarGz({{"tw", "", '2', "/bin/sh"}, {"dir/tw", "", '5'}}), "",
       tgz + " has no tw"},
      {"similar names", tgz, testserver::TarGz({{"tw.exe", "x"}, {"twx", "y"}, {"tw/", "", '5'}}), "", tgz + " has no tw"},
      {"empty archive", tgz, testserver::TarGz({}), "", tgz + " has no tw"},
      {"not gzip", tgz, "plain text", "", "gzip: invalid header"},
      {"cut short", tgz, testserver::TarGz({{"tw", noise(100000)}}).substr(0, 2000), "", "unexpected EOF"},
      {"zip deflated", zip, testserver::Zip({{"d/README", "r"}, {"d/tw.exe", "EXE"}}), "EXE", ""},
      {"zip stored", zip, testserver::Zip({{"tw.exe", "STORED", false}, {"x/tw.exe", "LATER"}}), "STORED", ""},
      {"zip without program", zip, testserver::Zip({{"tw", "x"}}), "", zip + " has no tw.exe"},
      {"not zip", zip, "plain text, long enough to look for a directory", "", "zip: not a valid zip file"},
  };
  for (const auto& c : cases) {
    auto r = ExtractTW(c.asset, c.archive);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.err) << c.name;
    }
  }
  // Too large: judged by content, also when the archive is small.
  for (const auto& [asset, archive] : std::vector<std::pair<std::string, std::string>>{
           {tgz, testserver::TarGz({{"tw", std::string(1001, 'a')}})},
           {zip, testserver::Zip({{"tw.exe", std::string(1001, 'a')}})},
           {zip, testserver::Zip({{"tw.exe", std::string(1001, 'a'), false}})}}) {
    // The program is one byte over the limit of 1000. A run of 1001 equal letters compresses to
    // far less, so a check of the archive's own size would miss the first two cases.
    auto r = extractTW(asset, archive, 1000);
    ASSERT_FALSE(r) << asset;
    EXPECT_EQ(r.error().Text(), "release binary in " + asset + " exceeds maximum size");
    // The limit is inclusive: 1001 bytes pass a limit of 1001.
    EXPECT_TRUE(extractTW(asset, archive, 1001)) << asset;
  }
  // A damaged zip entry is caught by its checksum.
  std::string z = testserver::Zip({{"tw.exe", "STORED", false}});
  // The entry is stored, so its content appears literally in the archive and can be found.
  // Changing one letter keeps every length valid, which leaves only the CRC to notice.
  z[z.find("STORED")] = 'X';
  EXPECT_EQ(ExtractTW(zip, z).error().Text(), "zip: checksum error");
}

// A file-system double whose operations fail on the calls a test names.
struct Ops {
  std::vector<std::string> calls;
  std::set<std::string> failing;  // "link", "aside", "rename1", "rename2"
  // Counts calls of `rename` only, not `moveAside`. So "rename1" is the new program going to the
  // target, with or without links, and "rename2" is the rollback.
  int renames = 0;

  // The lambdas keep a pointer to this object, which must therefore outlive the SwapOps returned.
  // The real operations are captured by copy.
  SwapOps Make(bool withLink = true) {
    SwapOps o;
    auto sys = SwapOps::System();
    o.rename = [this, sys](const std::string& a, const std::string& b) -> Err {
      std::string name = "rename" + std::to_string(++renames);
      calls.push_back(name);
      // A named failure returns before the disk is touched, as a system call that failed would
      // leave it.
      if (failing.count(name)) return Err(FileError("rename", a, EIO, b));
      return sys.rename(a, b);
    };
    o.moveAside = [this, sys](const std::string& a, const std::string& b) -> Err {
      calls.push_back("aside");
      // EIO, not ENOENT: the swap takes ENOENT to mean that there is no old program and would
      // carry on.
      if (failing.count("aside")) return Err(FileError("rename", a, EIO, b));
      return sys.moveAside(a, b);
    };
    o.remove = [this, sys](const std::string& p) {
      calls.push_back("remove");
      return sys.remove(p);
    };
    // Without links the member stays an empty function, which the swap tests for before it calls
    // it.
    if (withLink) {
      o.link = [this, sys](const std::string& a, const std::string& b) -> Err {
        calls.push_back("link");
        // The error must be neither ENOENT (no target) nor EEXIST (returned at once); any other
        // sends the swap on to moveAside.
        if (failing.count("link")) return Err(FileError("link", a, EPERM, b));
        return sys.link(a, b);
      };
    }
    return o;
  }
};

TEST(Swap, AndRollback) {
  struct Case {
    std::string name;
    bool targetExists;
    bool earlierBackup;  // tw.old holds "ANCIENT", to be replaced
    bool withLink;
    std::set<std::string> failing;
    std::string wantErrPrefix;  // "" for success
    std::string wantTarget;     // content afterwards
    std::string wantBackup;     // content of tw.old, or "<missing>"
  };
  // After a link the target still holds the old program, so a failed rename only has to remove the
  // second name. After a move aside the target is empty until the rename, and a failure needs a
  // second rename to put the old program back. When that fails too, the wanted contents are
  // reversed: nothing at the target, OLD still in tw.old. With no target, link or moveAside
  // reports ENOENT, and the new program is renamed in without a backup.
  std::vector<Case> cases = {
      {"link then rename", true, false, true, {}, "", "NEW", "OLD"},
      {"earlier backup replaced", true, true, true, {}, "", "NEW", "OLD"},
      {"earlier backup replaced, no links", true, true, false, {}, "", "NEW", "OLD"},
      {"no target", false, false, true, {}, "", "NEW", "<missing>"},
      {"final rename fails after link", true, false, true, {"rename1"}, "rename ", "OLD", "<missing>"},
      {"no links: aside, then rename", true, false, false, {}, "", "NEW", "OLD"},
      {"link refused: aside", true, true, true, {"link"}, "", "NEW", "OLD"},
      {"aside fails", true, false, false, {"aside"}, "rename ", "OLD", "<missing>"},
      {"rename fails, rolled back", true, false, false, {"rename1"}, "rename ", "OLD", "<missing>"},
      {"rollback fails too", true, false, false, {"rename1", "rename2"}, "rename ", "<missing>", "OLD"},
      {"no target, rename fails", false, false, false, {"rename1"}, "rename ", "<missing>", "<missing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir("tw-swap");
    fs::path target = dir.path() / "tw", fresh = dir.path() / ".tw-upgrade-x", backup = dir.path() / "tw.old";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the swap runs.
    if (c.targetExists) std::ofstream(target) << "OLD";
    if (c.earlierBackup) std::ofstream(backup) << "ANCIENT";
    std::ofstream(fresh) << "NEW";
    Ops ops;
    ops.failing = c.failing;
    // `checked` stays empty, so the swap skips its comparison with an earlier look at the backup.
    // `replace` must be true when tw.old exists; otherwise the link would fail with EEXIST.
    Err e = swapBinaryWithRename(fresh.string(), target.string(), Backup{backup.string(), c.earlierBackup},
                                 ops.Make(c.withLink));
    if (c.wantErrPrefix.empty()) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      ASSERT_TRUE(e);
      // Only the start is compared, because the rest names paths in a temporary folder. A failed
      // moveAside also begins with "rename ".
      EXPECT_EQ(e.Text().rfind(c.wantErrPrefix, 0), 0u) << e.Text();
    }
    EXPECT_EQ(slurp(target), c.wantTarget);
    EXPECT_EQ(slurp(backup), c.wantBackup);
    EXPECT_FALSE(fs::exists(dir.path() / "tw.old.1"));
    if (c.name == "rollback fails too") {
      // The message must carry both failures and the backup's path, since that is where the only
      // copy of the old program now lies.
      EXPECT_NE(e.Text().find("(rollback of " + backup.string() + " failed: rename "), std::string::npos) << e.Text();
    }
  }
}

// One backup is kept: a free name or a tw program an earlier upgrade kept
// is used; a file that is not a tw program is passed over and never
// replaced.
TEST(Backups, OneIsKeptAndOnlyATwIsReplaced) {
  const std::string tw = testserver::StandInProgram("v1.0.0");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> present;  // name, content ("" = a folder)
    std::string want;
    bool replace;
  } cases[] = {
      {"none yet", {}, "tw.old", false},
      {"an earlier tw", {{"tw.old", tw}}, "tw.old", true},
      {"someone's notes", {{"tw.old", "my own notes"}}, "tw.old.1", false},
      {"notes, then an earlier tw", {{"tw.old", "my own notes"}, {"tw.old.1", tw}}, "tw.old.1", true},
      {"a folder", {{"tw.old", ""}}, "tw.old.1", false},
      {"a tw that cannot be run", {{"tw.old", "#mode 0644"}}, "tw.old.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::TempDir dir("tw-backup");
    fs::path target = dir.path() / "tw";
    std::ofstream(target) << "OLD";
    for (const auto& [name, content] : c.present) {
      fs::path p = dir.path() / name;
      if (content.empty()) {
        fs::create_directory(p);
        continue;
      }
      // "#mode 0644" is a marker, not a content: the file gets the same program as "an earlier
      // tw", so only the missing run bits can make the choice differ.
      std::ofstream(p) << (content == "#mode 0644" ? tw : content);
      fs::permissions(p, content == "#mode 0644" ? fs::perms(0644) : fs::perms(0755));
    }
    // Choosing changes nothing on disk; the removal of a replaceable backup is left to the swap.
    auto b = chooseBackup(target.string(), Context::Background());
    ASSERT_TRUE(b) << b.error().Text();
    EXPECT_EQ(b->path, (dir.path() / c.want).string());
    EXPECT_EQ(b->replace, c.replace);
  }
  // A second name of the target, left by an upgrade killed after its link:
  // replaced, whatever it answers.
  e2e::TempDir dir("tw-backup-link");
  fs::path target = dir.path() / "tw";
  // "OLD" is no program that could report a version, so only the equal inode and device numbers
  // can make tw.old replaceable here.
  std::ofstream(target) << "OLD";
  fs::create_hard_link(target, dir.path() / "tw.old");
  auto b = chooseBackup(target.string(), Context::Background());
  ASSERT_TRUE(b);
  EXPECT_EQ(b->path, (dir.path() / "tw.old").string());
  EXPECT_TRUE(b->replace);
  // Replaced only while it is the file that was checked.
  fs::remove(dir.path() / "tw.old");
  // The target still holds the inode that both names shared, so the new file cannot be given the
  // same number, and the comparison is sure to see a difference.
  std::ofstream(dir.path() / "tw.old") << "put there meanwhile";
  fs::path fresh = dir.path() / ".tw-upgrade-x";
  std::ofstream(fresh) << "NEW";
  // The comparison comes before the removal and the link, so the refusal leaves both files as they
  // were.
  Err e = swapBinaryWithRename(fresh.string(), target.string(), *b, SwapOps::System());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), (dir.path() / "tw.old").string() + " changed while tw upgrade ran; it was left as it is");
  EXPECT_EQ(slurp(dir.path() / "tw.old"), "put there meanwhile");
  EXPECT_EQ(slurp(target), "OLD");
}

TEST(Replace, TestRunDecides) {
  struct Case {
    std::string name, program, err;
  };
  auto script = [](const std::string& body) { return "#!/bin/sh\n" + body + "\n"; };
  // "1.3.0" and "v1.3.0" count as the same version. An object without a version member is well
  // formed but gives an empty version, hence the gap in "is , not". Output that is not JSON, an
  // array, or a version that is not a text fails earlier, as an unexpected version. "just text"
  // has no "#!" line, so it cannot be started at all.
  std::vector<Case> cases = {
      {"same version without v", testserver::StandInProgram("1.3.0"), ""},
      {"other version", testserver::StandInProgram("v9.9.9"), "the downloaded tw is v9.9.9, not v1.3.0"},
      {"no version member", script("echo '{}'"), "the downloaded tw is , not v1.3.0"},
      {"fails", script("exit 4"), "the downloaded tw does not run: exit status 4"},
      {"not json", script("echo v1.3.0"), "the downloaded tw printed an unexpected version: "},
      {"array", script("echo '[]'"), "the downloaded tw printed an unexpected version: "},
      {"number version", script("echo '{\"version\": 1}'"), "the downloaded tw printed an unexpected version: "},
      {"not a program", "just text", "the downloaded tw does not run: "},
  };
  for (const auto& c : cases) {
    e2e::TempDir dir("tw-replace");
    fs::path target = dir.path() / "tw";
    std::ofstream(target) << "OLD";
    // A mode other than the default 0755 shows that the new file's mode is taken from the target.
    fs::permissions(target, fs::perms(0700));
    // Without `held` there is no comparison with a locked file. The temporary file is removed as
    // the call returns, so the listing below would show one left behind.
    Err e = replaceBinary(target.string(), c.program, "v1.3.0");
    std::vector<std::string> left;
    for (const auto& f : fs::directory_iterator(dir.path())) left.push_back(f.path().filename().string());
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Text();
      EXPECT_EQ(slurp(target), c.program);
      // The replaced program's mode is kept.
      EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0700));
      EXPECT_EQ(left.size(), 2u) << c.name;  // tw and tw.old
    } else {
      ASSERT_TRUE(e) << c.name;
      // A failed test run must arrive as a coded error; a plain one, as for a failed write, would
      // stop the case here.
      auto coded = AsError(e);
      ASSERT_TRUE(coded) << c.name;
      EXPECT_EQ(coded->Code, "bad_release");
      EXPECT_EQ(coded->Hint, "Nothing was installed.");
      EXPECT_EQ(coded->Message.rfind(c.err, 0), 0u) << c.name << ": " << coded->Message;
      EXPECT_EQ(slurp(target), "OLD") << c.name;
      // No tw.old either: the backup is chosen only after the test run has passed.
      EXPECT_EQ(left, std::vector<std::string>{"tw"}) << c.name;
    }
  }
  // A target that does not exist yet gets the program and no backup.
  e2e::TempDir dir("tw-replace-new");
  fs::path target = dir.path() / "tw";
  ASSERT_FALSE(replaceBinary(target.string(), testserver::StandInProgram("v1.3.0"), "v1.3.0"));
  EXPECT_TRUE(fs::exists(target));
  // The mode is set with chmod, which the umask does not affect, so the bits are exactly 0755.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
  // Linking a missing target fails with ENOENT, which also skips the move aside.
  EXPECT_FALSE(fs::exists(dir.path() / "tw.old"));
}

}  // namespace
}  // namespace tw::selfupdate
