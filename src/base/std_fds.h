// The standard descriptors of the process when it started. A program
// started with one of them closed (`tw mcp <&-`) would hand that number to
// the first descriptor it opens (a socket, an eventfd) and then read its
// input from, or write its output to, that.
#ifndef TW_BASE_STD_FDS_H_
#define TW_BASE_STD_FDS_H_

namespace tw {

// Fills each of descriptors 0, 1 and 2 that is closed with /dev/null opened
// the wrong way round (write-only for 0, read-only for 1 and 2), so every
// use of it still fails as on a closed descriptor and nothing else takes its
// number. Call first thing in main.
void ReserveStandardDescriptors();

// Whether standard input was closed when ReserveStandardDescriptors ran.
bool StdinClosedAtStart();

}  // namespace tw

#endif  // TW_BASE_STD_FDS_H_
