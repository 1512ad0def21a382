// A gzip-compressed tar made in memory: the checkout archives the runner
// endpoint serves, and hostile archives for the extractor's tests.
#ifndef TW_TESTS_SERVER_TAR_GZ_H_
#define TW_TESTS_SERVER_TAR_GZ_H_

#include <zlib.h>

#include <cstdint>
#include <string>

namespace tw::testserver {

class TarGzWriter {
 public:
  TarGzWriter();
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // A regular file; a name over 99 bytes gets a GNU long-name entry.
  void File(const std::string& name, const std::string& data, uint32_t mode = 0644);
  // Any other entry: '2' a symbolic link to `link`, '5' a folder.
  void Entry(const std::string& name, char type, const std::string& link = "");
  // The end blocks, then the whole compressed archive.
  std::string Finish();

 private:
  void header(const std::string& name, size_t size, uint32_t mode, char type, const std::string& link = "");
  void pad(size_t n);
  void put(const std::string& s);
  void deflateChunk(int flush);
  z_stream z_{};
  std::string out_;
};

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_TAR_GZ_H_
