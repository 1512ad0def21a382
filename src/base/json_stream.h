// A JSON writer that writes a document as it is produced, for output
// records too large to build as a tree first.
#ifndef TW_BASE_JSON_STREAM_H_
#define TW_BASE_JSON_STREAM_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/json.h"

namespace tw {

// Writes a JSON document as it is produced, value by value, in exactly the
// forms EncodeJSON gives the same tree (EncodeJSON itself writes through
// it): for large output records, which would otherwise be built whole as a
// tree first. The calls must nest: a member's Key before its value, every
// Begin ended. sortKeys applies to the trees given to Value only.
class JSONStreamWriter {
 public:
  // Appends to a string, taken with Take.
  explicit JSONStreamWriter(const JSONWriteOptions& opts = {});
  // Writes to `sink` whenever kFlushBytes are held, and at Finish.
  JSONStreamWriter(std::ostream& sink, const JSONWriteOptions& opts = {});
  JSONStreamWriter(const JSONStreamWriter&) = delete;
  JSONStreamWriter& operator=(const JSONStreamWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The name of the next member of the open object.
  void Key(std::string_view name);
  void String(std::string_view s);
  void Int(int64_t n);
  void Uint(uint64_t n);
  void Bool(bool b);
  void Null();
  // A NaN or an infinity is written as null, and Finish fails.
  void Float(double f);
  // A whole tree at this place.
  void Value(const Json& v);

  // Ends the document (the trailing newline when asked) and, with a sink,
  // writes and flushes what is held. Fails like MarshalJSON when a NaN or an
  // infinity was met (with a sink, what came before may be written), and
  // with "write error" when the sink fails.
  [[nodiscard]] Err Finish();
  // The text so far (string mode).
  std::string Take() && { return std::move(out_); }

  static constexpr size_t kFlushBytes = 64 << 10;

 private:
  struct frame {
    bool object;
    size_t count = 0;
  };
  void beforeValue();
  void afterValue();
  void newline(size_t depth);
  void begin(bool object);
  void end(char close);

  JSONWriteOptions opts_;
  std::ostream* sink_ = nullptr;
  std::string out_;
  std::vector<frame> open_;
  bool afterKey_ = false;
  std::optional<std::string> unsupported_;  // the first NaN or infinity met
};

}  // namespace tw

#endif  // TW_BASE_JSON_STREAM_H_
