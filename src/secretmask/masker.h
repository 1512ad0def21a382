// Secret masking: every occurrence of a secret value in a text becomes "***".
//
// A Masker is built once from the secret values and is read-only afterwards,
// so one masker may serve several threads. Candidates are the values and,
// for values holding line feeds, each of their lines; trailing carriage
// returns are dropped and candidates shorter than 4 bytes once trimmed are
// ignored. Each candidate's JSON-escaped and base64 forms are masked too,
// the base64 ones also wrapped over lines of any width (line breaks inside
// them are passed over). Masking is one left-to-right pass: at each
// position the longest form that begins there is replaced, and the scan
// goes on behind it.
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
  // The most bytes one masked span can cover: a base64 form wrapped after
  // every character, with CRLF line ends, is almost three times as long.
  size_t Reach() const { return reach_; }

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
    // The end of a base64 form (masked line by line).
    bool base64End = false;
    // On the way of a base64 form: line breaks in the text are passed over
    // here (unless a form goes on with one).
    bool overBreaks = false;
  };
  // The bytes the longest form starting at text[pos] covers, or 0;
  // `*base64` says whether that form is a base64 one.
  size_t longestAt(std::string_view text, size_t pos, bool* base64) const;
  uint32_t child(uint32_t node, uint8_t byte) const;
  void add(const std::string& form, bool base64);

  std::vector<std::string> candidates_;
  std::vector<std::string> forms_;
  size_t longest_ = 0;
  size_t reach_ = 0;
  std::vector<Node> nodes_;        // nodes_[0] is the root
  uint32_t rootNext_[256] = {};    // the root's children, 0 for none
  // Which two-byte openings some form has (every form is at least 4 bytes
  // long; a base64 form's first byte with a line break counts too): most
  // positions of a text are passed over by this alone.
  uint64_t pairs_[65536 / 64] = {};
  // The first two bytes of the base64 forms, looked at when a line break
  // follows a position's first byte; and the first bytes of other forms
  // whose second byte is a line break.
  uint64_t base64Pairs_[65536 / 64] = {};
  bool breakSecond_[256] = {};
};

// A masker for `values`, or nullptr when no value yields a candidate.
std::shared_ptr<const Masker> New(const std::vector<std::string>& values);

// `text` masked by `m`; unchanged when `m` is null.
std::string Mask(const Masker* m, std::string_view text);

// Masks a text that arrives in pieces (a log written chunk by chunk) so that
// a value split across two pieces is still found: the last (Reach - 1)
// bytes are held back until the next piece or Finish. The concatenated
// output equals Mask of the concatenated input.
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
