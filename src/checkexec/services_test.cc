/*
 * Checks how a service spec, a container name, a network and an env file path become the argument
 * list of a container run, or an error. One table holds both kinds of row: the arguments or the
 * error text are flattened to a single string and compared with what the row wants. Rows that fail
 * also put the same spec through validateServiceSpec, which pins down which refusals belong to
 * which function.
 */
#include "checkexec/services.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "checkexec/test_env.h"

namespace tw::checkexec {
namespace {

TEST(ServicesTest, ValidationAndRunArguments) {
  // With this ceiling the spec asking for 8g gets --memory=2g, while one that asks for nothing
  // gets 1g. The CPU variable is unset so that a value from the caller's environment can't disturb
  // --cpus=1.
  ScopedEnv mem("TARNWICK_CHECK_MAX_MEMORY", "2g");
  ScopedEnv cpus("TARNWICK_CHECK_MAX_CPUS", nullptr);
  auto svc = [](std::string name, std::string image = "postgres:16") {
    checks::ServiceSpec s;
    s.Name = std::move(name);
    s.Image = std::move(image);
    return s;
  };
  struct Case {
    checks::ServiceSpec svc;
    std::string container, network, envFile;
    std::string want;  // the arguments joined by spaces, or the error
  };
  checks::ServiceSpec big = svc("db");
  big.Memory = "8g";
  checks::ServiceSpec badMem = svc("db");
  badMem.Memory = "lots";
  checks::ServiceSpec nul = svc("db");
  // The length is given because building from the bare literal would stop at the NUL and leave
  // just "a".
  nul.Ready = std::string("a\0b", 3);
  checks::ServiceSpec badEnv = svc("db");
  badEnv.Env = {{"1X", "v"}};
  const Case cases[] = {
      {svc("db"), "tarnwick-svc-1", "tarnwick-net-2", "/tmp/env",
       "run -d --name tarnwick-svc-1 --network tarnwick-net-2 --security-opt=no-new-privileges --pids-limit=2048 "
       "--memory=1g --cpus=1 --network-alias db --env-file /tmp/env -- postgres:16"},
      {big, "c", "host", "", "run -d --name c --network host --security-opt=no-new-privileges --pids-limit=2048 "
                             "--memory=2g --cpus=1 -- postgres:16"},
      {svc("a-1"), "c", "n", "", "run -d --name c --network n --security-opt=no-new-privileges --pids-limit=2048 "
                                 "--memory=1g --cpus=1 --network-alias a-1 -- postgres:16"},
      {svc("DB"), "c", "n", "", "invalid service name \"DB\""},
      {svc("db-"), "c", "n", "", "invalid service name \"db-\""},
      {svc(std::string(64, 'a')), "c", "n", "", "invalid service name \"" + std::string(64, 'a') + "\""},
      {svc("db", "-v /:/host"), "c", "n", "", "service \"db\" image: "},
      {badEnv, "c", "n", "", "service \"db\" env: "},
      {nul, "c", "n", "", "service \"db\" ready command contains NUL"},
      {svc("db"), "-c", "n", "", "invalid service container name \"-c\""},
      {svc("db"), "a b", "n", "", "invalid service container name \"a b\""},
      {svc("db"), "", "n", "", "invalid service container name \"\""},
      {badMem, "c", "n", "", "service \"db\" memory: "},
  };
  for (const auto& c : cases) {
    auto got = serviceRunArgs(c.container, c.network, c.envFile, c.svc);
    std::string text = got ? Join(*got, " ") : got.error().Text();
    // Errors that wrap a validator's message are compared by their prefix.
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.svc.Name;
    if (!got) {
      // The validator must accept the spec when the refusal was about the container name or the
      // memory value, and refuse it for the other failed rows.
      EXPECT_EQ(validateServiceSpec(c.svc).Text().empty(),
                HasPrefix(text, "invalid service container") || HasPrefix(text, "service \"db\" memory"));
    }
  }
}

}  // namespace
}  // namespace tw::checkexec
