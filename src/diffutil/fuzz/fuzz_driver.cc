// Runs a libFuzzer-style target without libFuzzer: built-in seeds, then a
// fixed number of deterministic mutations of them (byte changes, inserted
// diff tokens, cuts and splices). Files named on the command line are run as
// they are. Options: --runs N (default 20000), --seed S.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Only declared here; the fuzz target linked with this driver defines it. C linkage keeps the name
// the same on both sides.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int runOne(const std::string& input) {
  return LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

std::vector<std::string> seeds() {
  using namespace std::string_literals;
  // The first byte is a literal of its own because a hex escape takes in every hex digit after it:
  // "\x03" joined to "diff" would read as \x3d. The s suffix keeps the length, so the seed that
  // starts with a zero byte is not cut to nothing.
  return {
      "\x03"
      "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n 1\n 2\n-3\n+X\n 4\n 5\n"s,
      "\x00"
      "diff --git a/f b/f\nnew file mode 100644\n--- /dev/null\n+++ b/f\n@@ -1,0 +1,2 @@\n+a\n+b\n"s,
      "\x01"
      "@@ -1,3 +1,3 @@\n a\n-b\n+c\n@@ -9,1 +9,1 @@\n-x\n+y\n"s,
      "\x02"
      "@@ -1 +1 @@\n-a\n+b\n\\ No newline at end of file\n"s,
      "\x05"
      "diff --git a/x b/x\nBinary files a/x and b/x differ\n@@ -1,0 +1,0 @@\n"s,
      "\xff"
      "@@ -1,2 +1,2 @@\n a\n-b\n+c"s,
      "\x03"
      "@@ -+1,-2 +1,2 @@ tail\n\n-a\n+b\ndiff --git a/y b/y\n@@ -1,1 +1,1 @@\n-p\n+q\n"s,
  };
}

const char* const kTokens[] = {"@@ -", " +", " @@", ",", "\n", "diff --git ", "-", "+", " ", "1", "0", "\\", "@"};

std::string mutate(std::mt19937& rng, const std::vector<std::string>& pool) {
  // The pool must not be empty, as its size is the divisor; the seeds see to that.
  std::string s = pool[rng() % pool.size()];
  const int steps = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < steps; ++k) {
    // The position may equal the size, which makes an insertion append; the erase below therefore
    // tests for it.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, kTokens[rng() % std::size(kTokens)]);
        break;
      case 2:
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3: {
        const std::string& other = pool[rng() % pool.size()];
        const size_t from = other.empty() ? 0 : rng() % other.size();
        s.insert(at, other.substr(from, 1 + rng() % 40));
        break;
      }
      default:
        // Shifts the generator's 32-bit range down to -2147483648 through 2147483647, so that
        // numbers at both ends of a 32-bit int turn up.
        s.insert(at, std::to_string(static_cast<int64_t>(rng()) - (int64_t{1} << 31)));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 20000;
  unsigned seed = 1;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    // An option without a value after it falls through and is taken as a file name.
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::strtol(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      files.push_back(argv[i]);
    }
  }
  // Files run before the seeds and do not join the pool, so they leave the mutations unchanged.
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    runOne(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::vector<std::string> pool = seeds();
  for (const std::string& s : pool) runOne(s);
  // The same seed and run count repeat the same inputs in the same order.
  std::mt19937 rng(seed);
  for (long r = 0; r < runs; ++r) {
    std::string input = mutate(rng, pool);
    runOne(input);
    // One mutated input in 64 joins the pool, up to 256 entries, so later mutations build on
    // earlier ones.
    if (r % 64 == 0 && pool.size() < 256) pool.push_back(input);
  }
  std::printf("%ld inputs ran\n", runs + static_cast<long>(pool.size()));
  return 0;
}
