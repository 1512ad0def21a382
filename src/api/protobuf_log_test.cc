// Tests of the protobuf log handler: the library's complaints stay off
// standard error, and a message that cannot be sent is still refused.
#include "api/protobuf_log.h"

#include <string>

#include <gtest/gtest.h>

#include "proto/core/v1/automation.pb.h"

namespace tw::api {
namespace {

TEST(ProtobufLogTest, InvalidUTF8IsRefusedWithoutALogLine) {
  QuietProtobufLog();
  QuietProtobufLog();  // a second call changes nothing
  tarnwick::core::v1::GetAutomationRunRequest req;
  req.set_run_id(std::string("run-\xff\xfe", 6));
  std::string wire;
  testing::internal::CaptureStderr();
  (void)req.SerializeToString(&wire);
  tarnwick::core::v1::GetAutomationRunRequest back;
  bool parsed = back.ParseFromString(wire);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_FALSE(parsed) << "a proto3 string that is not UTF-8 must not parse";
}

}  // namespace
}  // namespace tw::api
