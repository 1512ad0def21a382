// Keeps the protobuf library's own log lines off the user's terminal.
#ifndef TW_API_PROTOBUF_LOG_H_
#define TW_API_PROTOBUF_LOG_H_

namespace tw::api {

// Installs, once per process, a protobuf log handler that drops the
// library's messages (a string field that is not UTF-8, a parse that fails):
// standard error belongs to tw's own messages and error documents, and every
// such failure reaches the caller as a status or a false return anyway. A
// fatal message still ends the call as an exception that carries its text.
// Cheap (a function pointer swap); the registry and gRPC start-up call it,
// so every user of protobuf passes here before its first message.
void QuietProtobufLog();

}  // namespace tw::api

#endif  // TW_API_PROTOBUF_LOG_H_
