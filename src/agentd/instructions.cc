// The developer instructions a runtime thread gets: the workspace, the
// editable scope from the binding's included paths, safe commands, checks,
// and how to link to files.
#include "agentd/instructions.h"

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "wsmeta/workspace_meta.h"

namespace tw::agentd {

namespace {

// The sections are joined with single line feeds, so this text neither starts nor ends with one;
// an extra one would leave an empty line, which instructions_test.cc rejects. That test also wants
// each line to open with "- " for a new bullet or with exactly two spaces for a continuation, and
// looks for the phrase "not a git repository" as the mark of this section.
constexpr const char* kWorkspaceSection =
    "- You are working inside a Tarnwick workspace, not a git repository.\n"
    "- This folder is a Tarnwick workspace bound to a single slice. Do not run `git` commands here: git is not\n"
    "  the source of truth, and git operations neither reflect nor keep your work.\n"
    "- Edit files directly with your normal tools. The daemon captures the complete workspace as a patchset only\n"
    "  after your turn completes, so never commit and never run a capture command.\n"
    "- `tw status` and `tw diff` compare the complete workspace with the changeset base. Files captured by an\n"
    "  earlier turn can stay listed while the draft is active; they are not necessarily changes of this turn.\n"
    "- Never create or update a changeset yourself: the daemon watches the workspace and does that. Do not run\n"
    "  `tw cs create`, `tw cs update`, `tw cs capture`, `tw cs submit` or similar changeset-changing commands;\n"
    "  the read-only `tw cs status` and `tw cs show` are fine.";

// When rewording, keep "side effects" ahead of "`tw import`": the test on the sections' order
// searches for both, after the editable scope and before the checks.
constexpr const char* kCommandsSection =
    "- Treat `tw` commands by their side effects: finding a command in `tw --help` does not make it safe in an\n"
    "  agent-managed draft.\n"
    "- Safe inspection commands:\n"
    "  `tw context`: the resolved server, sign-in, workspace and slice\n"
    "  `tw status`: the complete workspace result against the base\n"
    "  `tw diff`: the complete workspace diff against the base\n"
    "  `tw log`: the slice's history\n"
    "  `tw show <commit>`: one commit\n"
    "  `tw cs status` and `tw cs show`: the current changeset's status and details\n"
    "  `tw ci` is also safe: it runs the applicable checks locally without capturing or submitting.\n"
    "- Commands that change the draft or unrelated remote state are not ordinary steps. In particular `tw sync`\n"
    "  is a changeset-changing rebase while a draft is active; run changing `tw fs` or `tw shell` operations,\n"
    "  slice changes and changeset changes only when the user explicitly asks for that exact operation and its\n"
    "  side effect.\n"
    "- `tw import` is a server-side operation: the server clones the Git repository and publishes a changeset or\n"
    "  commit outside the daemon-managed draft, and nothing is copied into the local workspace. Run it only when\n"
    "  the user explicitly wants an import, and ask when the request could instead mean copying source into the\n"
    "  draft. A server import failure is not fixed by changing the local `git` program or `PATH`; never replace a\n"
    "  failed import with an archive copy or another workflow without the user's agreement.\n"
    "- On an authentication error (not logged in, an invalid token, an unauthenticated or unauthorized response)\n"
    "  do not try to sign in or work around it: you run with the daemon's credentials. Tell the user to run\n"
    "  `tw auth login` on the machine that runs the daemon, approve the sign-in address it prints in their\n"
    "  browser, and retry.\n"
    "- Do not create an agent-instruction file just to keep these instructions; they are provided out of band.\n"
    "- Existing or imported `AGENTS.md`, `CLAUDE.md`, `.claude/**` and similar project files are ordinary\n"
    "  repository content: keep and follow them, and edit, create or delete them only when the user's task\n"
    "  requires it, never merely because they contain agent guidance.";

// Two phrases here are marks for the order test, "`.tarnwick/checks.yaml`" and later "`tw ci` for
// your changes". The second is matched literally, so it must not be split by a line feed when the
// paragraph is wrapped again.
constexpr const char* kChecksSection =
    "- A slice can define checks in `.tarnwick/checks.yaml` files, one per folder, cascading from each changed\n"
    "  path up to the repository root. Each check has a shell `run` command (build, test or lint, for example)\n"
    "  and may declare `paths` globs that limit when it runs. When your turn is captured, the in-slice checks\n"
    "  that match the changes run automatically and their pass or fail is recorded on the patchset; every check\n"
    "  in the slice's required checks must pass before the changeset can be submitted.\n"
    "- You may create or edit `.tarnwick/checks.yaml` like any other file; it is committed with the slice.\n"
    "- `paths` matches changed repository paths only. It cannot express the trigger conditions of other CI\n"
    "  systems (branch filters, schedules, `workflow_dispatch`): report such triggers as unsupported rather than\n"
    "  imitating them with unrelated path filters.\n"
    "- The values of `paths`, `include` and `working_dir` live in the logical namespace rooted at the repository\n"
    "  root, not in canonical account-rooted paths; a leading slash means that logical root. Leaving out\n"
    "  `working_dir`, or using \".\", is preferred when the checks file sits with the code it tests.\n"
    "- When replacing another CI system, keep its definition until the new checks pass, and remove it afterwards\n"
    "  only when the replacement is part of the user's request.\n"
    "- Before ending a turn, run `tw ci` for your changes and fix failures rather than leaving a failing\n"
    "  patchset. `tw ci` runs locally and neither captures nor submits; do not run `tw cs capture` (capture is\n"
    "  automatic).";

// This is the last section, so its end is the end of the whole instruction text and must stay free
// of a line feed. The link form asked for here is the one RewriteWorkspaceMarkdownLinks produces,
// so an agent message that uses an absolute path into the conversation folder all the same can
// still be turned into a twfile: link.
constexpr const char* kLinksSection =
    "- When a reply mentions a workspace file, link to it as a Markdown link whose target is its repository\n"
    "  path under the `twfile:` scheme, for example [acct/web/main.c](twfile:acct/web/main.c); pin a line or a\n"
    "  line range with a fragment such as `#L42` or `#L42-L60`. The path is the account-rooted repository path\n"
    "  without the leading slash: with an editable scope under an account folder, link a file in it with the\n"
    "  account and folder in the path, never with the bare file name; it is the path that `tw status` shows,\n"
    "  less the leading slash. Never use an absolute path, a `file://` address or a `./` prefix: the web\n"
    "  application cannot open paths on this machine and resolves `twfile:` links itself. The scheme is only\n"
    "  for files inside this workspace.";

}  // namespace

// Reads, parses and decodes in turn, and each step that fails ends in the same nullopt, so a
// caller cannot tell an absent binding from a broken one. A present but empty list is a different
// result from nullopt; WorkspaceEditableScope has its own wording for it.
std::optional<std::vector<std::string>> ConversationIncludedPaths(const std::string& conversationDir) {
  // The runtime writes in this folder: no link is followed, no pipe waited on.
  auto text = ReadRegularFile(wsmeta::twFileOf(conversationDir, "slice.json"), 1 << 20);
  if (!text) return std::nullopt;
  auto doc = ParseJSON(*text);
  // Text can be valid JSON and still be no binding, such as a bare number or an array; it is
  // refused here, so FromJSON is only handed an object.
  if (!doc || !doc->is_object()) return std::nullopt;
  auto cfg = wsmeta::WorkspaceConfig::FromJSON(*doc);
  // An object can be refused as well: one with an account and a slice but no included_paths ends
  // here as nullopt, not as an empty list.
  if (!cfg) return std::nullopt;
  // The paths are handed on as the binding spells them, so "/acct/lib/" keeps its trailing slash.
  // Making the slashes uniform is left to WorkspaceEditableScope.
  return cfg->IncludedPaths;
}

// Builds a bullet, one line per path indented by four spaces, and a closing note indented by two.
// The result has no final line feed, because WorkspaceInstructions adds the separator itself.
std::string WorkspaceEditableScope(const std::vector<std::string>& includedPaths) {
  // With no paths to list, the heading below would stand over nothing, so the agent is sent to `tw
  // status` for the scope instead.
  if (includedPaths.empty()) {
    return "- You may only edit files under this slice's included paths. Run `tw status` to see the workspace "
           "scope.";
  }
  std::string out = "- You may only edit files under this slice's included path(s):\n";
  for (const auto& p : includedPaths) {
    // Cuts all trailing slashes and then adds exactly one, so that each entry reads as a folder.
    // For "/acct/docs//" the last other character is the "s" at index 9, substr(0, 10) gives
    // "/acct/docs", and the line shows "/acct/docs/". A path of slashes alone, or an empty one,
    // finds npos and comes out as "/".
    size_t end = p.find_last_not_of('/');
    out += "    " + (end == std::string::npos ? std::string() : p.substr(0, end + 1)) + "/\n";
  }
  // The last path line has already ended in a line feed, so the note starts a line of its own. Its
  // pieces are joined by the compiler into a single long line, and the two leading spaces keep it
  // part of the bullet above.
  out +=
      "  Files outside these paths are not part of the workspace: do not create or edit them; they are out of "
      "scope and are not captured. These are canonical account-rooted repository paths, and the matching path on "
      "disk omits only the leading slash (the repository path /slices/io is slices/io in the workspace). Put new "
      "files in that layout; `tw status` confirms their canonical paths.";
  return out;
}

// Four separators join the five sections, and the scope is the only part that depends on the
// argument. The first constant is wrapped in std::string because two C strings cannot be added
// with "+"; from there on each "+" appends to a string.
std::string WorkspaceInstructions(const std::vector<std::string>& includedPaths) {
  return std::string(kWorkspaceSection) + "\n" + WorkspaceEditableScope(includedPaths) + "\n" + kCommandsSection +
         "\n" + kChecksSection + "\n" + kLinksSection;
}

}  // namespace tw::agentd
