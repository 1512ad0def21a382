// Records a process keeps on disk and reads back later (a daemon's check
// runs, its conversations) carry an HMAC-SHA256 under a key only that
// process's folder holds, so that a record it did not write, or one moved
// from another name, is refused instead of acted on.
#ifndef TW_BASE_RECORD_SEAL_H_
#define TW_BASE_RECORD_SEAL_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tw {

// The member of a sealed record that holds its seal.
inline constexpr const char* kRecordSealMember = "seal";

// The 32-byte key in the file `path`, made (0600, written whole) when there
// is none. A key file that is not a regular file of this user with mode
// 0600 and 32 bytes is refused, never replaced: records sealed with it would
// all be refused after.
Result<std::string> LoadOrMakeRecordKey(const std::string& path);
// The refusal of the key file `path` (record_key_invalid) saying `why`,
// with a hint that works: chmod when `onlyMode` (its mode alone is
// wrong), else moving it aside.
Err RecordKeyRefused(const std::string& path, const std::string& why, bool onlyMode);
// A short mark of `key` that names it without giving it away (kept where
// repository code never reaches, to tell the key from one put in its place).
std::string RecordKeyMark(const std::string& key);

// `doc` (an object) with its seal: an HMAC of `name` (what the record is
// for, e.g. its file name) and the object's compact text without the seal.
Json SealRecord(Json doc, const std::string& key, const std::string& name);

// The record without its seal, when the seal is the one SealRecord gives
// for `name`; otherwise a coded error "record_not_sealed" that says why.
Result<Json> OpenSealedRecord(Json doc, const std::string& key, const std::string& name);

// The same for a record of bytes (a serialized message): kByteSealPrefix,
// the HMAC of `name` and the bytes (64 hex digits), then the bytes.
inline constexpr std::string_view kByteSealPrefix = "tw-seal1 ";
std::string SealBytes(std::string_view bytes, const std::string& key, const std::string& name);
// The bytes a record sealed by SealBytes for `name` holds; otherwise a
// coded error "record_not_sealed" that says why.
Result<std::string> OpenSealedBytes(std::string_view record, const std::string& key, const std::string& name);
// Whether a record of bytes carries a seal, right or wrong.
bool HasByteSeal(std::string_view record);

}  // namespace tw

#endif  // TW_BASE_RECORD_SEAL_H_
