#include "secretmask/masker.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::secretmask {

namespace {

// Adds `value` (without its trailing carriage returns) when it is long enough
// once trimmed and not seen before.
void addCandidate(std::string_view value, std::set<std::string>& seen, std::vector<std::string>& out) {
  while (!value.empty() && value.back() == '\r') value.remove_suffix(1);
  if (TrimSpace(value).size() < 4) return;
  if (seen.emplace(value).second) out.emplace_back(value);
}

// The value as the usual JSON encoders write it inside a string: with HTML
// characters plain or escaped, and with every character above ASCII as a
// \u escape (surrogate pairs above the first plane).
std::vector<std::string> jsonForms(std::string_view v) {
  std::vector<std::string> out;
  for (bool html : {false, true}) {
    std::string q;
    AppendJSONString(q, v, html);
    out.push_back(q.substr(1, q.size() - 2));
  }
  std::string ascii;
  for (size_t i = 0; i < out[0].size();) {
    auto b = static_cast<unsigned char>(out[0][i]);
    if (b < 0x80) {
      ascii += out[0][i++];
      continue;
    }
    auto d = DecodeRune(std::string_view(out[0]).substr(i));
    i += d.size;
    auto hex4 = [&](uint32_t u) { ascii += fmt::format("\\u{:04x}", u); };
    if (d.rune > 0xFFFF) {
      uint32_t r = static_cast<uint32_t>(d.rune) - 0x10000;
      hex4(0xD800 + (r >> 10));
      hex4(0xDC00 + (r & 0x3FF));
    } else {
      hex4(static_cast<uint32_t>(d.rune));
    }
  }
  out.push_back(std::move(ascii));
  return out;
}

// The characters of the value's base64 form that depend on the value alone,
// for each of the three positions it can have in a group of three bytes, in
// the standard and the URL-safe alphabets.
std::vector<std::string> base64Forms(std::string_view v) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::string> out;
  for (size_t k = 0; k < 3; ++k) {
    std::string bytes(k, '\0');
    bytes.append(v);
    std::string enc;
    for (size_t i = 0; i < bytes.size(); i += 3) {
      uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
      for (int c = 0; c < 4; ++c) enc += kStd[(n >> (18 - 6 * c)) & 63];
    }
    // Character j covers bits [6j, 6j+6); the value covers [8k, 8(k+n)).
    size_t from = (8 * k + 5) / 6, to = 8 * (k + v.size()) / 6;
    if (to <= from) continue;
    std::string core = enc.substr(from, to - from);
    out.push_back(core);
    for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;
    out.push_back(std::move(core));
  }
  return out;
}

}  // namespace

std::shared_ptr<const Masker> New(const std::vector<std::string>& values) {
  std::set<std::string> seen;
  std::vector<std::string> candidates;
  for (const std::string& v : values) {
    addCandidate(v, seen, candidates);
    if (v.find('\n') == std::string::npos) continue;
    std::string_view rest = v;
    for (;;) {
      size_t nl = rest.find('\n');
      addCandidate(rest.substr(0, nl), seen, candidates);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (candidates.empty()) return nullptr;
  auto byLength = [](const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() > b.size();
    return a < b;
  };
  std::sort(candidates.begin(), candidates.end(), byLength);
  // A secret a program printed as JSON or in base64 is masked too.
  std::vector<std::string> forms = candidates;
  std::vector<std::string> encoded64;
  for (const std::string& c : candidates) {
    for (auto& f : jsonForms(c)) addCandidate(f, seen, forms);
  }
  for (const std::string& c : candidates) {
    for (auto& f : base64Forms(c)) {
      size_t before = forms.size();
      addCandidate(f, seen, forms);
      if (forms.size() > before) encoded64.push_back(forms.back());
    }
  }
  std::sort(forms.begin(), forms.end(), byLength);

  auto m = std::shared_ptr<Masker>(new Masker());
  m->nodes_.emplace_back();
  std::set<std::string> wrapped(encoded64.begin(), encoded64.end());
  size_t longest64 = 0;
  for (const std::string& f : forms) {
    bool base64 = wrapped.count(f) > 0;
    m->add(f, base64);
    if (base64) longest64 = std::max(longest64, f.size());
  }
  m->longest_ = forms.front().size();
  m->reach_ = std::max(m->longest_, longest64 > 0 ? 3 * longest64 - 2 : 0);
  m->candidates_ = std::move(candidates);
  m->forms_ = std::move(forms);
  return m;
}

void Masker::add(const std::string& form, bool base64) {
  uint32_t at = 0;
  for (unsigned char b : form) {
    uint32_t next = at == 0 ? rootNext_[b] : child(at, b);
    if (next == 0) {
      next = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
      if (at == 0) {
        rootNext_[b] = next;
      } else {
        nodes_[at].edges.emplace_back(b, next);
      }
    }
    at = next;
    if (base64) nodes_[at].overBreaks = true;
  }
  nodes_[at].terminal = true;
  nodes_[at].base64End = base64;
  auto set = [](uint64_t* bits, unsigned x, unsigned y) {
    unsigned pair = x << 8 | y;
    bits[pair / 64] |= uint64_t{1} << (pair % 64);
  };
  auto first = static_cast<unsigned char>(form[0]), second = static_cast<unsigned char>(form[1]);
  set(pairs_, first, second);
  if (base64) {
    set(pairs_, first, '\n');
    set(pairs_, first, '\r');
    set(base64Pairs_, first, second);
  } else if (second == '\n' || second == '\r') {
    breakSecond_[first] = true;
  }
}

uint32_t Masker::child(uint32_t node, uint8_t byte) const {
  for (const auto& [b, n] : nodes_[node].edges) {
    if (b == byte) return n;
  }
  return 0;
}

namespace {

// The length of the line end at text[i] ("\r\n", "\n" or "\r"), or 0. A
// wrapped form has one line end between two of its characters, never more.
size_t lineEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  if (text[i] == '\r') return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  return text[i] == '\n' ? 1 : 0;
}

}  // namespace

size_t Masker::longestAt(std::string_view text, size_t pos, bool* base64) const {
  uint32_t at = rootNext_[static_cast<unsigned char>(text[pos])];
  size_t best = 0;
  for (size_t i = pos + 1; at != 0; ++i) {
    const Node& n = nodes_[at];
    if (n.terminal) {
      best = i - pos;
      *base64 = n.base64End;
    }
    if (i == text.size()) break;
    uint32_t next = child(at, static_cast<uint8_t>(text[i]));
    if (next == 0 && n.overBreaks) {
      if (size_t end = lineEnd(text, i); end > 0) {
        i += end;
        if (i == text.size()) break;
        next = child(at, static_cast<uint8_t>(text[i]));
      }
    }
    at = next;
  }
  return best;
}

namespace {

// A masked wrapped form: "***", with each line end inside kept and "***"
// after it, so that its lines stay lines.
void appendWrappedMask(std::string_view span, std::string* out) {
  out->append(Masker::kMask);
  for (size_t i = 0; i < span.size(); ++i) {
    size_t end = lineEnd(span, i);
    if (end == 0) continue;
    out->append(span.substr(i, end));
    if (i + end < span.size()) out->append(Masker::kMask);
    i += end - 1;
  }
}

}  // namespace

size_t Masker::MaskPrefix(std::string_view text, size_t stop, std::string* out) const {
  stop = std::min(stop, text.size());
  size_t pos = 0;
  size_t copied = 0;  // text[copied, pos) is still to be appended unchanged
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  while (pos < stop) {
    if (pos + 1 >= text.size()) {  // one byte left: no candidate fits
      pos = stop;
      break;
    }
    unsigned pair = bytes[pos] << 8 | bytes[pos + 1];
    if ((pairs_[pair / 64] >> (pair % 64) & 1) == 0) {
      ++pos;
      continue;
    }
    if ((bytes[pos + 1] == '\n' || bytes[pos + 1] == '\r') && !breakSecond_[bytes[pos]]) {
      // Only a base64 form wrapped after its first byte begins so: its
      // second byte comes after the break.
      size_t j = pos + 1 + lineEnd(text, pos + 1);
      unsigned wrapped = bytes[pos] << 8 | (j < text.size() ? bytes[j] : 0);
      if (j == text.size() || (base64Pairs_[wrapped / 64] >> (wrapped % 64) & 1) == 0) {
        ++pos;
        continue;
      }
    }
    bool base64 = false;
    size_t n = longestAt(text, pos, &base64);
    if (n == 0) {
      ++pos;
      continue;
    }
    out->append(text.substr(copied, pos - copied));
    if (base64) {
      appendWrappedMask(text.substr(pos, n), out);
    } else {
      out->append(kMask);
    }
    pos += n;
    copied = pos;
  }
  out->append(text.substr(copied, pos - copied));
  return pos;
}

std::string Masker::Mask(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  MaskPrefix(text, text.size(), &out);
  return out;
}

std::string Mask(const Masker* m, std::string_view text) {
  if (!m) return std::string(text);
  return m->Mask(text);
}

std::string StreamMasker::Write(std::string_view piece) {
  if (!m_) return std::string(piece);
  held_.append(piece);
  std::string out;
  // A candidate starting at p is decided once p + Reach bytes are here.
  size_t longest = m_->Reach();
  if (held_.size() < longest) return out;
  size_t stop = held_.size() - longest + 1;
  out.reserve(stop);
  size_t used = m_->MaskPrefix(held_, stop, &out);
  held_.erase(0, used);
  return out;
}

std::string StreamMasker::Finish() {
  std::string rest = Mask(m_.get(), held_);
  held_.clear();
  return rest;
}

}  // namespace tw::secretmask
