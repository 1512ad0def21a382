// Model records to API messages, shared by the services that carry them.
#ifndef TW_TESTS_SERVER_CONVERT_H_
#define TW_TESTS_SERVER_CONVERT_H_

#include "proto/core/v1/slice.pb.h"
#include "server/model.h"

namespace tw::testserver {

void ToProto(const Slice& s, tarnwick::core::v1::Slice* out);
void ToProto(const Slice& s, tarnwick::core::v1::SliceDefinition* out);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_CONVERT_H_
