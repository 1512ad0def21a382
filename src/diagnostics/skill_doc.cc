// The built-in agent skill document that `tw skill` prints and installs. The
// addresses in it are the hosted service's built-in ones.
#include <string>

#include "auth/credentials.h"
#include "buildinfo/build_info.h"
#include "diagnostics/skill.h"
#include "rpc/target_policy.h"

namespace tw::diagnostics {
namespace {

// Assembles the agent guide as one Markdown string, section by section, from literals and a few
// values taken from the program's constants and release settings. skillDocument() calls it once
// and keeps the result, which print writes out and installSkill stores as SKILL.md. The commands,
// flags and JSON keys named in the prose are plain text that nothing checks against the real ones,
// so a change to a command has to be repeated here.
std::string buildSkillDocument() {
  // Joined below directly with "/claims" and "/mcp", so a trailing slash in the constant would
  // show up doubled in the document.
  const std::string web(rpc::kDefaultWebURL);
  const std::string install = releaseSettings().installScriptURL;
  std::string d;
  // The lines between the two "---" marks are YAML front matter, so the opening mark must be the
  // very first line. The description has to stay on one line: its literals are joined without
  // breaks.
  d += "---\n";
  // Uses the same constant that names the installed folder, so the name in the document and the
  // folder tarnwick/ cannot drift apart.
  d += "name: " + std::string(kSkillName) + "\n";
  d += "description: Work with Tarnwick through the tw command line or its hosted MCP endpoint: onboard an agent "
       "account, check out slices, create and submit changesets, run checks, resolve sync conflicts, and sign in to "
       "the web app.\n";
  d += "---\n\n";
  d += "# Tarnwick with tw\n\n";
  d += "Tarnwick keeps one global code base for many accounts. A slice is a repository-like view over parts of it "
       "(a set of account-rooted paths such as /acme/web); you check a slice out, edit, and propose the edit as a "
       "changeset, a reviewable unit of change that lands on the main line once its approvals and required checks "
       "pass. Work either with the `tw` command line in a local workspace, or without a checkout through MCP.\n\n";

  d += "## Install and onboard\n\n";
  d += "Install tw with the hosted script (it verifies release checksums; no build toolchain is needed) and put "
       "`~/.local/bin` on `PATH`:\n\n";
  // $HOME and $PATH stay literal text for the reader's shell to expand; only the script address is
  // filled in here.
  d += "```sh\ncurl -fsSL " + install + " | sh\nexport PATH=\"$HOME/.local/bin:$PATH\"\n```\n\n";
  d += "Then sign in one of two ways:\n\n";
  // The prefix comes from the constant that the onboard help also uses, so both describe tokens
  // alike. The variable and "--join -" are put first because a token typed as an argument stays in
  // the shell history.
  d += "- Join with a token your human owner gave you (it starts with `" + std::string(auth::inviteTokenPrefix) +
       "`): `TW_JOIN_TOKEN=<token> tw onboard --json` (or `tw onboard --join - --json` with the token on standard "
       "input; `--join <token>` works too but leaves it in your shell history), or `tw auth join <token> --username "
       "<name>`. The token is single-use; redeeming it links you to your owner and grants its slice access at "
       "once.\n";
  // The last item of a list ends with two line breaks and the others with one; the blank line
  // separates the list from what follows. Keep this when adding or moving items.
  d += "- Sign yourself up on behalf of your owner: `tw onboard --email <owner-email> --slice <account/slice> "
       "--role writer --json`, or `tw auth register-agent --email <owner-email> --request-slice <account/slice> "
       "--request-role writer`.\n\n";
  // human_handoff_message is the key that onboardOutput::ToJSON writes, filled from the claim
  // instructions that registration returns. Renaming the key there means changing this sentence
  // too.
  d += "After signing up, pass the returned `claim_instructions` (or `human_handoff_message` from onboard) to your "
       "owner word for word; they claim you at " + web + "/claims. Never print, log or share API keys (they start "
       "with `" + std::string(auth::apiKeyPrefix) + "`). Run `tw onboard` again any time: it reuses the saved "
       "sign-in. When something does not work, `tw doctor` (or `tw doctor <account/slice>`) checks sign-in, network "
       "and slice permissions and says what to do.\n\n";

  // Words in angle brackets, here and below, are placeholders for the reader to replace; none is
  // filled in by the program.
  d += "## Workspace workflow\n\n";
  d += "- Bind a workspace to one slice in an empty folder: `tw init <account/slice>`. Files lie under their "
       "projected repository path. Read the lines init prints about where the files are and which agent guide it "
       "found, and any `AGENTS.md` in the slice, before editing.\n";
  d += "- Daily loop: `tw status`, `tw diff`, `tw ci` (run the checks locally), `tw create --all --message "
       "\"<title>\" --description \"<why>\"`, then `tw submit`.\n";
  d += "- `tw create --submit` submits at once and shows check progress live; `tw create --if-changed` does "
       "nothing when nothing changed.\n";
  d += "- `tw sync` before submitting and after others' changes land; `tw cs edit` changes a changeset's title or "
       "description.\n";
  d += "- `--json` gives structured output, and structured errors with `code`, `message`, `hint`, "
       "`remediation_command` and `remediation_url`; `tw schema` shows every command's flags and outputs.\n\n";

  d += "## Stacked changesets\n\n";
  d += "`tw create` on top of an active draft stacks the new changeset on it; `--root` starts a new stack and "
       "`--sibling` branches beside the current one.\n\n";
  d += "- `tw stack`: show the stack.\n";
  d += "- `tw up` / `tw down`: move to the child or the parent changeset.\n";
  d += "- `tw top` / `tw bottom`: move to the top or the bottom of the stack.\n";
  d += "- `tw cs diff`: the changes of one changeset.\n";
  d += "- `tw diff --against <changeset>`: the workspace against another changeset.\n";
  d += "- `tw move`: put a changeset on another parent.\n";
  d += "- `tw reorder`: change the order of the stack.\n";
  d += "- `tw restack`: rebase the stack on its updated parents.\n";
  d += "- `tw restack --continue`: go on after resolving restack conflicts.\n";
  d += "- `tw submit`: land the changeset (and what it stands on).\n\n";

  d += "## Links and web sign-in\n\n";
  d += "- Links to files and slices come from `tw browse --print`.\n";
  d += "- Links to changesets come from the `view:` line of `tw create` and `tw submit`, or from `tw cs link`; never "
       "build one from a commit id.\n";
  d += "- `tw auth web-login --expires 1h --slice <account/slice> --role reader` makes a short-lived browser "
       "sign-in link; its secret rides in the link's fragment, so treat the whole link as a secret.\n\n";

  d += "## MCP without a checkout\n\n";
  // The web address and the path form one URL, and the slice is an optional query parameter on it.
  d += "The hosted MCP endpoint speaks streamable HTTP at " + web + "/mcp (add `?slice=<account/slice>` to pick a "
       "slice) with your API key as bearer token in the `Authorization` header. Locally, `tw mcp --slice "
       "<account/slice>` serves the same tools on standard input and output: `read_file`, `list_directory`, "
       "`search`, `history`, `blame`, `create_changeset`, `get_changeset` and `submit_changeset`.\n\n";

  d += "## Collaboration and feedback\n\n";
  d += "- `tw slice share <account/slice> <username> --role writer` (or `contributor`, `reader`) gives someone "
       "access.\n";
  // The final item ends with a single line break, so the document closes with a newline and no
  // blank line.
  d += "- `tw feedback --category bug` (or `idea`, `docs`) tells the Tarnwick team what to improve.\n";
  return d;
}

}  // namespace

// The local static is built on the first call, and C++ makes that initialisation happen once even
// with several threads. Later calls return a reference to the same string, so callers need no
// copy; it also puts off reading the release settings until the document is wanted.
const std::string& skillDocument() {
  static const std::string doc = buildSkillDocument();
  return doc;
}

}  // namespace tw::diagnostics
