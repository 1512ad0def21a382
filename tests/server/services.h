// Registration of the test server's service handlers, one function per
// service file. Add a function here for each new *_service.cc and call it
// from RegisterServices (services.cc).
#ifndef TW_TESTS_SERVER_SERVICES_H_
#define TW_TESTS_SERVER_SERVICES_H_

namespace tw::testserver {

class TestServer;

void RegisterHealthService(TestServer& server);
void RegisterAuthService(TestServer& server);
void RegisterSliceService(TestServer& server);
// Sharing, mirrors, CI daemons and slice secrets (called by the above).
void RegisterSliceAdminHandlers(TestServer& server);
void RegisterTagHandlers(TestServer& server);
void RegisterSecretService(TestServer& server);
void RegisterChangesetService(TestServer& server);
void RegisterChangesetStackService(TestServer& server);
void RegisterBlobService(TestServer& server);
void RegisterRepositoryService(TestServer& server);
void RegisterWorkspaceService(TestServer& server);
// RepositoryService's history methods (history_service.cc).
void RegisterHistoryService(TestServer& server);
// ChangesetService: GetChangeset and DiffChangeset (changeset_service.cc).
void RegisterChangesetService(TestServer& server);
// ListChangesets, AgentService/GetConversationEvents and the check.put_runs
// seeding (changeset_views_service.cc).
void RegisterChangesetViews(TestServer& server);
// Submission gating, check results, runs and logs (changeset_submit_service.cc).
void RegisterChangesetSubmitHandlers(TestServer& server);
// GetCheckRun, StreamCheckRun, RerunCheck, AllowPatchsetSecrets and the
// check-run control ops (check_run_service.cc).
void RegisterCheckRunHandlers(TestServer& server);
// Approvals, abandon, title and description, collaborators and hand-off
// (changeset_review_service.cc).
void RegisterChangesetReviewHandlers(TestServer& server);
// ChangesetService's path intents: create, list, delete (intent_service.cc).
void RegisterIntentService(TestServer& server);
// CreateStack and AddStackEntry (changeset_capture_service.cc).
void RegisterChangesetCaptureHandlers(TestServer& server);
// SubmitStack of a whole tree or a subtree (stack_service.cc).
void RegisterStackSubmitHandlers(TestServer& server);
// FeedbackService: submit, list (mine or staff), resolve and reopen.
void RegisterFeedbackService(TestServer& server);
// AutomationService/GetFolderPolicy: the checks a folder inherits.
void RegisterFolderPolicyService(TestServer& server);
// AutomationService: listings, runs, logs, templates (automation_service.cc).
void RegisterAutomationService(TestServer& server);
// The HTTP endpoints of configuration validation (config_http.cc).
void RegisterConfigHTTP(TestServer& server);
// The automation runner's claim, archive, run-service, artifact and cache
// endpoints (automation_runner_http.cc).
void RegisterAutomationRunnerHTTP(TestServer& server);
// The release download site's control ops (release.*).
void RegisterReleaseSite(TestServer& server);
// AgentService/Connect and StandbyPoll over the daemon registry, agent.* ops.
void RegisterAgentService(TestServer& server);
// RepositoryService's Git imports, both roads, and import.behaviour
// (git_import_service.cc, git_import_local.cc).
void RegisterGitImportService(TestServer& server);
// The agent doorbell websocket on the HTTP/1.1 front (agent_doorbell.cc).
void RegisterAgentDoorbell(TestServer& server);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_SERVICES_H_
