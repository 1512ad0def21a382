// Secret masking: every occurrence of a secret value in a text becomes "***".
//
// A Masker is built once from the secret values and is read-only afterwards,
// so one masker may serve several threads. Candidates are the values and,
// for values holding line feeds, each of their lines; trailing carriage
// returns are dropped and candidates shorter than 4 bytes once trimmed are
// ignored. Each candidate's JSON-escaped and base64 forms are masked too.
// Masking is one left-to-right pass: at each position the longest form
// that begins there is replaced, and the scan goes on behind it.
#ifndef TW_SECRETMASK_MASKER_H_
#define TW_SECRETMASK_MASKER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::secretmask {

class Masker {
 public:
  // The replacement of every masked value.
  static constexpr std::string_view kMask = "***";

  // The text with every candidate replaced; an empty text stays empty.
  std::string Mask(std::string_view text) const;

  // The candidates, longest first, equal lengths in ascending byte order.
  const std::vector<std::string>& Candidates() const { return candidates_; }
  // Every text that is masked, in the same order: the candidates and their
  // encoded forms (as the usual JSON encoders escape them inside a string;
  // the characters of their standard and URL-safe base64 forms that depend
  // on the value alone, at each of the three alignments), each at least 4
  // bytes long once trimmed.
  const std::vector<std::string>& Forms() const { return forms_; }
  // The length of the longest form.
  size_t LongestCandidate() const { return longest_; }

  // Masks positions [0, stop) of `text`, appending to `out`; a candidate that
  // begins before `stop` may reach past it. Returns the first position not
  // yet consumed (>= stop when the text is long enough).
  size_t MaskPrefix(std::string_view text, size_t stop, std::string* out) const;

 private:
  friend std::shared_ptr<const Masker> New(const std::vector<std::string>& values);
  struct Node {
    // Children as (byte, node index) pairs; most nodes have one.
    std::vector<std::pair<uint8_t, uint32_t>> edges;
    bool terminal = false;
  };
  // The length of the longest candidate starting at text[pos], or 0.
  size_t longestAt(std::string_view text, size_t pos) const;
  uint32_t child(uint32_t node, uint8_t byte) const;

  std::vector<std::string> candidates_;
  std::vector<std::string> forms_;
  size_t longest_ = 0;
  std::vector<Node> nodes_;        // nodes_[0] is the root
  uint32_t rootNext_[256] = {};    // the root's children, 0 for none
  // Which two-byte openings some candidate has (every candidate is at least
  // 4 bytes long): most positions of a text are passed over by this alone.
  uint64_t pairs_[65536 / 64] = {};
};

// A masker for `values`, or nullptr when no value yields a candidate.
std::shared_ptr<const Masker> New(const std::vector<std::string>& values);

// `text` masked by `m`; unchanged when `m` is null.
std::string Mask(const Masker* m, std::string_view text);

// Masks a text that arrives in pieces (a log written chunk by chunk) so that
// a value split across two pieces is still found: the last
// (longest candidate - 1) bytes are held back until the next piece or
// Finish. The concatenated output equals Mask of the concatenated input.
class StreamMasker {
 public:
  // With a null masker every piece passes through at once.
  explicit StreamMasker(std::shared_ptr<const Masker> m) : m_(std::move(m)) {}
  // The masked text that can be passed on now.
  std::string Write(std::string_view piece);
  // The rest, masked; the stream can be reused afterwards.
  std::string Finish();

 private:
  std::shared_ptr<const Masker> m_;
  std::string held_;
};

}  // namespace tw::secretmask

#endif  // TW_SECRETMASK_MASKER_H_
