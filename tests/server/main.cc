// tw-testserver: the local test server as a process. Prints its address
// ("127.0.0.1:PORT") as the first line of standard output and serves until it
// gets SIGINT/SIGTERM or its standard input closes.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "server/control.h"
#include "server/test_server.h"

namespace {

// Runs in one of two modes: with --control first it sends one operation to a running server and
// prints the answer; otherwise it parses options, seeds and starts a TestServer, then waits.
// Certificate and key files are read and signals blocked before the server object exists, and the
// address is published after Start succeeds. Signals and a closed standard input share one
// shutdown path, the sigwait at the end of main. Exit status is 0 for success, 2 for bad usage or
// failed setup, and 1 for a failed control operation.
constexpr const char* kUsage =
    "usage: tw-testserver [options]\n"
    "  --host HOST         address to listen on (default 127.0.0.1)\n"
    "  --port N            port (default 0: any free port)\n"
    "  --addr-file PATH    also write the address to PATH\n"
    "  --tls-cert PEM      serve TLS with this certificate file...\n"
    "  --tls-key PEM       ...and this private key file\n"
    "  --seed JSON         load this seed document into the model\n"
    "  --no-stdin          keep serving when standard input closes\n"
    "  --allow-token-on-sign-in  accept a bearer token on the token-less sign-in methods\n"
    "\n"
    "usage: tw-testserver --control ADDR OP [JSON | -]\n"
    "  sends one control operation (seed, content.commit, journal, ...) to the\n"
    "  server at ADDR and prints its JSON answer; \"-\" reads the JSON from\n"
    "  standard input\n";

bool readFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  // An empty file makes this insertion set failbit on ss, yet ss.str() is still "" and the
  // function returns true.
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

// Returns the exit status, so a caller can report and leave main with "return fail(...)".
int fail(const std::string& msg) {
  std::cerr << "tw-testserver: " << msg << "\n";
  return 2;
}

// --control ADDR OP [JSON]: one control operation, for scripts.
int control(int argc, char** argv) {
  // argc counts the program name and --control too: ADDR and OP make 4, the optional JSON makes 5.
  if (argc < 4 || argc > 5) {
    std::cerr << kUsage;
    return 2;
  }
  tw::Json args = tw::Json::object();
  if (argc == 5) {
    // "-": the document on standard input, for one too large for an argument.
    std::string text = argv[4];
    if (text == "-") {
      std::ostringstream ss;
      ss << std::cin.rdbuf();
      text = ss.str();
    }
    try {
      args = tw::Json::parse(text);
    } catch (const tw::Json::exception& e) {
      return fail(std::string("JSON argument: ") + e.what());
    }
  }
  tw::testserver::RemoteControl ctl(argv[2]);
  // An empty variable counts as unset, and SetTimeout is then not called.
  if (const char* t = std::getenv("TW_TESTSERVER_CONTROL_TIMEOUT"); t != nullptr && *t != '\0') {
    char* end = nullptr;
    long secs = std::strtol(t, &end, 10);
    // end stops at the first unparsed character, so "30" passes while "30s", "abc" and "0" are
    // refused.
    if (*end != '\0' || secs <= 0) return fail("TW_TESTSERVER_CONTROL_TIMEOUT: want whole seconds above 0");
    ctl.SetTimeout(std::chrono::seconds(secs));
  }
  auto answer = ctl.Control(argv[3], args);
  if (!answer) {
    std::cerr << "tw-testserver: " << answer.error().Text() << "\n";
    return 1;
  }
  std::cout << answer->dump(2) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--control") return control(argc, argv);
  tw::testserver::ServerOptions opts;
  std::string addrFile, certFile, keyFile, seedFile;
  bool watchStdin = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and steps i past it. With no argument left it returns false, so the
    // && in the chain below fails and a trailing "--port" reaches the last else as "bad argument
    // --port".
    auto next = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--host" && next(&v)) {
      opts.host = v;
    } else if (a == "--port" && next(&v)) {
      opts.port = std::atoi(v.c_str());
    } else if (a == "--addr-file" && next(&v)) {
      addrFile = v;
    } else if (a == "--tls-cert" && next(&v)) {
      certFile = v;
    } else if (a == "--tls-key" && next(&v)) {
      keyFile = v;
    } else if (a == "--seed" && next(&v)) {
      seedFile = v;
    } else if (a == "--no-stdin") {
      watchStdin = false;
    } else if (a == "--allow-token-on-sign-in") {
      opts.rejectTokenOnTokenlessMethods = false;
    } else {
      std::cerr << kUsage;
      return fail("bad argument " + a);
    }
  }
  if (!certFile.empty() && !readFile(certFile, &opts.tlsCertPEM)) return fail("cannot read " + certFile);
  if (!keyFile.empty() && !readFile(keyFile, &opts.tlsKeyPEM)) return fail("cannot read " + keyFile);

  // Signals are taken synchronously below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  tw::testserver::TestServer server(opts);
  // Seeding comes before Start, so the first request already meets the seeded model.
  if (!seedFile.empty()) {
    std::string text;
    if (!readFile(seedFile, &text)) return fail("cannot read " + seedFile);
    tw::Json doc;
    try {
      doc = tw::Json::parse(text);
    } catch (const tw::Json::exception& e) {
      return fail(seedFile + ": " + e.what());
    }
    if (tw::Err e = server.model().Seed(doc)) return fail(seedFile + ": " + e.Text());
  }
  if (tw::Err e = server.Start()) return fail(e.Text());

  if (!addrFile.empty()) {
    // Written whole, then renamed: a watcher never reads half an address.
    std::string tmp = addrFile + ".tmp";
    {
      // The inner block closes, and so flushes, this stream before the rename.
      std::ofstream out(tmp);
      out << server.address() << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(tmp, addrFile, ec);
    if (ec) return fail("cannot write " + addrFile + ": " + ec.message());
  }
  // std::endl flushes, which a parent reading through a pipe needs because this process keeps
  // running. With --addr-file, the file is already in place when this line appears.
  std::cout << server.address() << std::endl;

  if (watchStdin) {
    // Detached because the thread may still be blocked in read when a signal ends main.
    std::thread([] {
      char buf[256];
      while (true) {
        // Input is discarded; end of file (0) or an error other than EINTR leaves the loop.
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // SIGTERM is blocked, so it stays pending until sigwait takes it, even if input closes
      // before main gets that far.
      kill(getpid(), SIGTERM);
    }).detach();
  }
  int sig = 0;
  sigwait(&sigs, &sig);
  server.Stop();
  return 0;
}
