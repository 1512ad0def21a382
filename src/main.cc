// The entry point: hands the arguments to the frame and exits with its code.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/fd_stream.h"
#include "base/std_fds.h"
#include "root/main.h"
#include "rpc/conn.h"
#include "selfupdate/update_check.h"

int main(int argc, char** argv) {
  // First of all, before any credential is read or any process started: no
  // other process of this user can read this one's memory, environment,
  // folder or descriptors through /proc or attach to it, and a crash
  // writes no core file (it would hold tokens and secret values). Children
  // get their own setting back when they exec.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Before anything opens a descriptor: none of ours may take 0, 1 or 2.
  tw::ReserveStandardDescriptors();
  // Standard output keeps the reason of a failed write for the run's check.
  // The buffer lives to the end of the process: std::cout is flushed after
  // main returns.
  static auto* out = new tw::FdOutBuf(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1, "/dev/stdout");
  std::cout.rdbuf(out);
  // The process ends with _exit: the last connection is not torn down.
  tw::rpc::ParkClosedChannels();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = tw::root::Main(args, std::cout, std::cerr);
  // A release lookup that outlived the command is abandoned: static
  // destructors (the TLS library's among them) must not run under it. They
  // are skipped in every case: nothing the process holds needs one at exit,
  // and running them (hundreds of message defaults, the command tree) is a
  // measurable part of a short command.
  tw::selfupdate::PrepareExit();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}
