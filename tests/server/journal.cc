// The call journal and its JSON form.
#include "server/journal.h"

#include <absl/strings/escaping.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include "server/method.h"

namespace tw::testserver {
namespace {

// Stores finished calls behind one mutex and converts a single entry to JSON and back. Large
// stretches of an entry's request strings may be cut out and held by reference in `shared`, so
// code that needs a request's real bytes goes through RequestBytes, which splices them back in;
// ToJSON does so too, and FromJSON yields entries whose requests are whole. ShareRequestBytes does
// the cutting, using matchSpans to walk the protobuf wire format. Journal numbers entries as they
// arrive, wakes waiters and hands out copies, so callers hold no lock while they read the results.
bool isBinaryKey(const std::string& key) {
  return key.size() > 4 && key.compare(key.size() - 4, 4, "-bin") == 0;
}

// The ProtoJSON form of a serialized message, when its type is linked in.
std::optional<Json> protoJSON(const std::string& typeName, const std::string& bytes) {
  if (typeName.empty()) return std::nullopt;
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(typeName);
  if (desc == nullptr) return std::nullopt;
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  if (proto == nullptr) return std::nullopt;
  std::unique_ptr<google::protobuf::Message> msg(proto->New());
  if (!msg->ParseFromString(bytes)) return std::nullopt;
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps names as the .proto spells them, such as slice_id, where the default would print
  // sliceId.
  opts.preserve_proto_field_names = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(*msg, &text, opts).ok()) return std::nullopt;
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// Reads a base-128 varint, lowest seven bits first, and leaves pos after it: the bytes AC 02 give
// 0x2C + (2 << 7) = 300. Fails when the input ends, or ten bytes pass, with the continuation bit
// still set; pos has moved by then.
bool readVarint(std::string_view in, size_t& pos, uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64 && pos < in.size(); shift += 7) {
    auto byte = static_cast<uint8_t>(in[pos++]);
    out |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Walks the fields of a serialized message (and, two levels down, of the
// length-delimited fields that parse as messages), matching the wanted
// spans in order against length-delimited fields by size and bytes. Found
// spans go to `found` as (position in `msg`, span index). Bytes that do
// not parse end the walk of that level; a match is only ever exact bytes.
void matchSpans(std::string_view msg, size_t base, int depth, const std::vector<ContentSpan>& spans, size_t& next,
                std::vector<std::pair<size_t, size_t>>& found) {
  size_t pos = 0;
  while (pos < msg.size() && next < spans.size()) {
    uint64_t tag = 0;
    if (!readVarint(msg, pos, tag)) return;
    // The low three bits are the wire type. The field number above them is not looked at, so a
    // span may match in any length-delimited field.
    switch (tag & 7) {
      case 0: {
        uint64_t skip = 0;
        if (!readVarint(msg, pos, skip)) return;
        break;
      }
      case 1:
        // This may step past the end of a truncated message; the loop condition then ends the walk
        // before anything is read there.
        pos += 8;
        break;
      case 5:
        pos += 4;
        break;
      case 2: {
        uint64_t len = 0;
        // readVarint leaves pos at most at msg.size(), so the subtraction cannot wrap, whereas pos
        // + len could overflow for a huge len.
        if (!readVarint(msg, pos, len) || len > msg.size() - pos) return;
        std::string_view field = msg.substr(pos, len);
        const ContentSpan& want = spans[next];
        if (len == want.length && want.content &&
            field == std::string_view(*want.content).substr(want.offset, want.length)) {
          found.emplace_back(base + pos, next++);
        } else if (depth > 0) {
          // The nested walk gets its offset in the outermost message, so found positions all count
          // from there: a payload at 3 inside a field whose payload starts at 4 is reported at 7.
          // If it stops early, this level still goes on after the field.
          matchSpans(field, base + pos, depth - 1, spans, next, found);
        }
        pos += len;
        break;
      }
      default:
        return;
    }
  }
}

}  // namespace

std::string JournalEntry::RequestBytes(size_t i) const {
  if (i >= requests.size()) return "";
  const std::string& cut = requests[i];
  std::string out;
  size_t from = 0;
  bool any = false;
  for (const auto& s : shared) {
    if (s.request != i) continue;
    if (!any) out.reserve(RequestSize(i));
    any = true;
    // Relies on this request's spans being in rising `at` order. With "abcd" left after a cut at
    // 2, this adds "ab", the next line adds the shared bytes, and "cd" follows after the loop.
    // Neighbouring spans have equal `at`, and nothing is added between them.
    out.append(cut, from, s.at - from);
    out.append(*s.content, s.offset, s.length);
    from = s.at;
  }
  if (!any) return cut;
  out.append(cut, from, std::string::npos);
  return out;
}

size_t JournalEntry::RequestSize(size_t i) const {
  if (i >= requests.size()) return 0;
  size_t n = requests[i].size();
  for (const auto& s : shared) {
    if (s.request == i) n += s.length;
  }
  return n;
}

void JournalEntry::ShareRequestBytes(size_t i, const std::vector<ContentSpan>& spans) {
  if (i >= requests.size()) return;
  for (const auto& s : shared) {
    if (s.request == i) return;  // shared once, from the whole message
  }
  std::vector<ContentSpan> wanted;
  for (const auto& s : spans) {
    if (s.length >= kShareMinBytes) wanted.push_back(s);
  }
  if (wanted.empty()) return;
  std::vector<std::pair<size_t, size_t>> found;
  size_t next = 0;
  matchSpans(requests[i], 0, 2, wanted, next, found);
  if (found.empty()) return;
  // A new string swapped in, so that the copy's memory goes back: a short
  // one moved in would be copied into the old string's room, which stays.
  const std::string& whole = requests[i];
  std::string cut;
  size_t from = 0;
  size_t removed = 0;
  for (const auto& [pos, k] : found) {
    cut.append(whole, from, pos - from);
    const ContentSpan& s = wanted[k];
    // `at` counts in the shortened string, hence the subtraction. With 2000 bytes found at 10 and
    // 3000 at 2015, the entries get at = 10 and at = 2015 - 2000 = 15.
    shared.push_back(SharedRequestBytes{i, pos - removed, s.content, s.offset, s.length});
    removed += s.length;
    from = pos + s.length;
  }
  cut.append(whole, from, std::string::npos);
  // `whole` refers to requests[i], so the swap has to wait until the last append has read from it.
  requests[i].swap(cut);
}

void JournalEntry::RepointSharedBytes(const std::string* from, const std::shared_ptr<const std::string>& to) {
  for (auto& s : shared) {
    // Compares addresses, not contents, and leaves offset and length as they are.
    if (s.content.get() == from) s.content = to;
  }
}

std::string JournalEntry::ShortMethod() const { return testserver::ShortMethod(method); }

std::string JournalEntry::Metadata(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return "";
}

MetadataList JournalEntry::RedactedMetadata() const {
  MetadataList out = metadata;
  for (auto& [k, v] : out) {
    if (k != "authorization") continue;
    // "Bearer abc" becomes "Bearer <redacted>"; a value without a space has no scheme to keep and
    // is replaced whole.
    auto space = v.find(' ');
    v = (space == std::string::npos ? std::string() : v.substr(0, space + 1)) + "<redacted>";
  }
  return out;
}

Json JournalEntry::ToJSON(bool redact) const {
  Json j = Json::object();
  j["seq"] = seq;
  j["method"] = method;
  Json md = Json::array();
  for (const auto& [k, v] : redact ? RedactedMetadata() : metadata) {
    // Binary values can hold any bytes, while JSON text must be valid Unicode, so they travel as
    // base64; FromJSON reverses this by the same key test.
    md.push_back(Json::array({k, isBinaryKey(k) ? absl::Base64Escape(v) : v}));
  }
  j["metadata"] = std::move(md);
  j["token_sent"] = TokenSent();
  j["compression"] = compression;
  j["subject_id"] = subjectId;
  j["request_type"] = requestType;
  j["response_type"] = responseType;
  Json reqs = Json::array();
  Json reqJSON = Json::array();
  for (size_t i = 0; i < requests.size(); i++) {
    std::string r = RequestBytes(i);
    reqs.push_back(absl::Base64Escape(r));
    // A request that cannot be shown as JSON adds null, so that index i means the same message in
    // both arrays.
    reqJSON.push_back(protoJSON(requestType, r).value_or(Json(nullptr)));
  }
  j["requests_b64"] = std::move(reqs);
  j["requests"] = std::move(reqJSON);
  j["response_sizes"] = responseSizes;
  j["code"] = StatusCodeName(code);
  j["message"] = message;
  j["faulted"] = faulted;
  if (httpStatus != 0) j["http_status"] = httpStatus;
  j["duration_ms"] = durationMs;
  return j;
}

Result<JournalEntry> JournalEntry::FromJSON(const Json& doc) {
  JournalEntry e;
  // Keys read with at() are required, and a missing one or a wrong type throws and becomes the
  // error below; keys read with value() fall back to a default. token_sent and the JSON form of
  // the requests are not read, as both derive from other fields.
  try {
    e.seq = doc.at("seq").get<uint64_t>();
    e.method = doc.at("method").get<std::string>();
    for (const auto& pair : doc.at("metadata")) {
      std::string k = pair.at(0).get<std::string>();
      std::string v = pair.at(1).get<std::string>();
      if (isBinaryKey(k)) {
        std::string raw;
        if (!absl::Base64Unescape(v, &raw)) return Errorf("journal entry: bad base64 in {}", k);
        v = std::move(raw);
      }
      e.metadata.emplace_back(std::move(k), std::move(v));
    }
    e.compression = doc.value("compression", std::string());
    e.subjectId = doc.value("subject_id", std::string());
    e.requestType = doc.value("request_type", std::string());
    e.responseType = doc.value("response_type", std::string());
    for (const auto& r : doc.at("requests_b64")) {
      std::string raw;
      if (!absl::Base64Unescape(r.get<std::string>(), &raw)) return Errorf("journal entry: bad request base64");
      e.requests.push_back(std::move(raw));
    }
    e.responseSizes = doc.at("response_sizes").get<std::vector<size_t>>();
    auto code = ParseStatusCode(doc.at("code").get<std::string>());
    if (!code) return Errorf("journal entry: bad code {}", doc.at("code").dump());
    e.code = *code;
    e.message = doc.value("message", std::string());
    e.faulted = doc.value("faulted", false);
    e.httpStatus = doc.value("http_status", 0);
    e.durationMs = doc.value("duration_ms", int64_t{0});
  } catch (const Json::exception& ex) {
    return Errorf("journal entry: {}", ex.what());
  }
  return e;
}

void Journal::Add(JournalEntry entry) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces whatever seq the caller set. Numbering and appending under one lock keeps seq in list
  // order.
  entry.seq = nextSeq_++;
  entries_.push_back(std::move(entry));
  added_.notify_all();
}

bool Journal::WaitFor(std::string_view method, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs with mu_ held and before the first wait, so a count already reached returns
  // at once. It filters entries_ directly because Entries would lock mu_ a second time, which
  // std::mutex does not allow.
  return added_.wait_for(lock, timeout, [&] { return FilterEntries(entries_, method).size() >= count; });
}

std::vector<JournalEntry> FilterEntries(const std::vector<JournalEntry>& all, std::string_view method) {
  if (method.empty()) return all;
  std::string full = FullMethod(method);
  std::vector<JournalEntry> out;
  for (const auto& e : all) {
    if (e.method == full) out.push_back(e);
  }
  return out;
}

std::vector<JournalEntry> Journal::Entries(std::string_view method) const {
  std::lock_guard<std::mutex> lock(mu_);
  return FilterEntries(entries_, method);
}

std::optional<JournalEntry> Journal::Last(std::string_view method) const {
  // Works on a private copy, so back() stays valid whatever other threads add or clear meanwhile.
  auto all = Entries(method);
  if (all.empty()) return std::nullopt;
  return all.back();
}

size_t Journal::Count(std::string_view method) const { return Entries(method).size(); }

void Journal::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  // nextSeq_ is left alone: after five calls and a Clear, the next entry is number 6.
  entries_.clear();
}

}  // namespace tw::testserver
