// Registers every service's handlers on a new TestServer.
#include "server/services.h"

#include "server/server_impl.h"

namespace tw::testserver {

// Fills a new TestServer with its handlers by passing the same server to one registration function
// after another. None of them returns a status, so nothing is checked between the calls. The slice
// administration and tag handlers have no call here because RegisterSliceService makes those calls
// itself. A service whose function is called from neither place stays unregistered.
void RegisterServices(TestServer& server) {
  RegisterHealthService(server);
  RegisterAuthService(server);
  RegisterSliceService(server);
  RegisterChangesetStackService(server);
  RegisterChangesetService(server);
  RegisterSecretService(server);
  RegisterBlobService(server);
  RegisterRepositoryService(server);
  RegisterWorkspaceService(server);
  RegisterHistoryService(server);
  RegisterChangesetService(server);
  RegisterChangesetViews(server);
  RegisterChangesetSubmitHandlers(server);
  RegisterCheckRunHandlers(server);
  RegisterChangesetReviewHandlers(server);
  RegisterChangesetCaptureHandlers(server);
  RegisterStackSubmitHandlers(server);
  RegisterFolderPolicyService(server);
  RegisterAutomationService(server);
  RegisterFeedbackService(server);
  RegisterIntentService(server);
  RegisterConfigHTTP(server);
  RegisterAutomationRunnerHTTP(server);
  RegisterReleaseSite(server);
  RegisterAgentService(server);
  RegisterAgentDoorbell(server);
  RegisterGitImportService(server);
}

}  // namespace tw::testserver
