// Whether the mount's folder listings carry their files' attributes.
#ifndef TW_MOUNT_LISTING_ATTRS_H_
#define TW_MOUNT_LISTING_ATTRS_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace tw::mount {

// A file's attributes in a listing make the kernel build an inode for it,
// which costs more than listing it and which a walk that only lists
// (`ls -R`) never uses; a walk that stats or opens what it lists
// (`find -printf`, `find | xargs cat`) would instead look each file up in
// its own round trip. Listings therefore show files bare (folders always
// come with theirs) until lookups arrive for files that a bare listing
// showed: someone uses what is listed, and for a while after the last such
// lookup every listing carries all attributes.
class ListingAttrs {
 public:
  using Clock = std::chrono::steady_clock;
  // Lookups after bare listings that switch attributes on, counted while
  // each comes within `kHold` of the one before.
  static constexpr int kMisses = 4;
  // How long attributes stay on after the last such lookup.
  static constexpr Clock::duration kHold = std::chrono::seconds(30);

  // Whether a listing made now shows its files' attributes.
  bool FilesWanted(Clock::time_point now) const;
  // A file that a bare listing showed was looked up.
  void Missed(Clock::time_point now);

 private:
  std::atomic<Clock::rep> until_{0};  // attributes on before this time
  std::mutex mu_;
  int misses_ = 0;
  Clock::time_point lastMiss_{};
};

// The size of the listing requests of a folder of `entries` entries: the
// block size the folder shows, by which the C library sizes its listing
// buffer and the kernel each request. The kernel allocates and maps the
// whole buffer for every request, whatever the folder holds, so a small
// folder asks for the C library's least (32 KiB) and a large one for enough
// to come in one or two requests, up to a megabyte.
size_t ListingBlockSize(size_t entries);

}  // namespace tw::mount

#endif  // TW_MOUNT_LISTING_ATTRS_H_
