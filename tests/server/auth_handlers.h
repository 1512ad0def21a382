// Shared pieces of the test server's sign-in and identity handlers, and the
// registration of each handler file.
#ifndef TW_TESTS_SERVER_AUTH_HANDLERS_H_
#define TW_TESTS_SERVER_AUTH_HANDLERS_H_

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "proto/core/v1/auth.pb.h"
#include "server/auth_model.h"
#include "server/call.h"

namespace tw::testserver {

class TestServer;

// Every sign-in and identity handler and control operation of the auth part.
void RegisterAuthIdentity(TestServer& server);

void RegisterAuthSignInHandlers(TestServer& server);
void RegisterAuthKeyHandlers(TestServer& server);
void RegisterAuthInviteHandlers(TestServer& server);
void RegisterAuthAccountHandlers(TestServer& server);
void RegisterAuthGroupHandlers(TestServer& server);
void RegisterAuthControlOps(TestServer& server);

namespace authh {

using testserver::Fail;

// The server's own username rule: 4-63 of a-z, 0-9 and '-', no '-' at the ends.
bool ValidUsername(std::string_view name);
// The personal account name of a subject, or "".
std::string AccountNameOf(Model& m, std::string_view subjectId);
std::string UsernameOf(Model& m, std::string_view subjectId);
void KeyToProto(const AuthModel& am, const ApiKeyRecord& k, tarnwick::core::v1::ApiKey* out);
// The id of the API key the call was made with, or "".
std::string CallerKeyID(AuthModel& am, const CallCtx& ctx);
// RFC 3339 (UTC, whole seconds) of now plus the seconds.
std::string InSeconds(Model& m, int64_t seconds);
// Whether an RFC 3339 text written by the model lies in the past.
bool IsPast(Model& m, const std::string& text);

}  // namespace authh
}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_AUTH_HANDLERS_H_
