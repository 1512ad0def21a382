// Reading and writing the derived binary forms of the state files.
#include "workspace/derived_form.h"

#include "base/cache_checksum.h"

namespace tw::workspace {
namespace {

// kind, source size, inode and modification time, body length, checksum.
constexpr size_t kHeaderBytes = kDerivedFormHeader;
// The field offsets are 0 kind, 8 size, 16 inode, 24 time, 32 body length and 40 checksum; reader
// and writer both depend on them.
static_assert(kHeaderBytes == 8 + 8 + 8 + 8 + 8 + 8);

}  // namespace

// Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
sourceStamp stampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

uint64_t formChecksum(std::string_view bytes) { return CacheChecksum(bytes); }

std::optional<FileBytes> readDerivedForm(const std::string& path, std::string_view kind, const sourceStamp& source,
                                         struct stat* st) {
  auto bytes = ReadRegularFileBytes(path, st);
  if (!bytes) return std::nullopt;
  std::string_view all = bytes->view();
  // The length test must come first, because loadAt does not check bounds.
  if (all.size() < kHeaderBytes || kind.size() != 8 || all.substr(0, 8) != kind) return std::nullopt;
  sourceStamp made{loadAt<uint64_t>(all, 8), loadAt<uint64_t>(all, 16), loadAt<int64_t>(all, 24)};
  if (!(made == source)) return std::nullopt;
  const uint64_t length = loadAt<uint64_t>(all, 32);
  // Catches a cut or extended file: one of 148 bytes must record a body of 100.
  if (length != all.size() - kHeaderBytes) return std::nullopt;
  if (formChecksum(all.substr(kHeaderBytes)) != loadAt<uint64_t>(all, 40)) return std::nullopt;
  return std::move(*bytes);
}

// Appends the fields in the order the reader's offsets expect.
void writeDerivedForm(const std::string& path, std::string_view kind, const sourceStamp& source,
                      std::string_view body) {
  // Another length would shift every later field.
  if (kind.size() != 8) return;
  std::string head(kind);
  appendRaw(head, source.size);
  appendRaw(head, source.inode);
  appendRaw(head, source.mtimeNs);
  appendRaw(head, static_cast<uint64_t>(body.size()));
  appendRaw(head, formChecksum(body));
  // Derived from a state file and made again when lost: not synced.
  auto w = AtomicFileWriter::Create(path, 0600, AtomicWriteOptions{.sync = false});
  if (!w) return;
  // Returning before Commit leaves any earlier form in place.
  if (w->Write(head) || w->Write(body)) return;
  (void)w->Commit();
}

}  // namespace tw::workspace
