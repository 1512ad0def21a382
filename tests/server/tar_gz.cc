// TarGzWriter: ustar headers and zlib's gzip framing.
#include "server/tar_gz.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tw::testserver {

// Builds the archive as one running compressed stream: each entry is a 512-byte header, then its
// data padded to whole blocks, and everything passes through put into deflate, whose output
// gathers in out_. Adding 16 to the window bits makes zlib write a gzip wrapper. Finish must come
// last and only once, since it ends the stream and moves the buffer out.
TarGzWriter::TarGzWriter() { deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
TarGzWriter::~TarGzWriter() { deflateEnd(&z_); }

void TarGzWriter::File(const std::string& name, const std::string& data, uint32_t mode) {
  if (name.size() > 99) {
    // The size counts the closing NUL: a 150-byte name gives 151 bytes of data and 361 of padding.
    // The real header follows with the name cut to 99 bytes.
    header("././@LongLink", name.size() + 1, 0644, 'L');
    put(name + '\0');
    pad(name.size() + 1);
  }
  header(name.substr(0, 99), data.size(), mode & 07777, '0');
  put(data);
  pad(data.size());
}

void TarGzWriter::Entry(const std::string& name, char type, const std::string& link) {
  header(name.substr(0, 99), 0, type == '5' ? 0755 : 0777, type, link);
}

std::string TarGzWriter::Finish() {
  put(std::string(1024, '\0'));
  deflateChunk(Z_FINISH);
  return std::move(out_);
}

void TarGzWriter::header(const std::string& name, size_t size, uint32_t mode, char type, const std::string& link) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  std::memcpy(h + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is summed with its own field as eight blanks, so this must come after every other
  // field is filled.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  // Without the cast, bytes above 127 would count as negative where char is signed.
  for (char c : h) sum += static_cast<unsigned char>(c);
  std::snprintf(h + 148, 8, "%06o", sum);
  put(std::string(h, 512));
}

void TarGzWriter::pad(size_t n) {
  // 700 bytes get 324 zeros; an exact multiple of 512 gets none.
  if (n % 512) put(std::string(512 - n % 512, '\0'));
}

void TarGzWriter::put(const std::string& s) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z_.avail_in = static_cast<uInt>(s.size());
  deflateChunk(Z_NO_FLUSH);
}

void TarGzWriter::deflateChunk(int flush) {
  char buf[65536];
  for (;;) {
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int r = deflate(&z_, flush);
    out_.append(buf, sizeof buf - z_.avail_out);
    // A full output buffer may mean more is pending, so the loop goes round again even when the
    // input is used up.
    if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_out != 0 && z_.avail_in == 0)) return;
    if (r == Z_STREAM_ERROR) return;
  }
}

}  // namespace tw::testserver
