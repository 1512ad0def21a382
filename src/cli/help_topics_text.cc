// The texts of the help topics.
#include "cli/help_topics.h"

namespace tw::cli {
namespace {

// Holds the wording of the help guides and the table that serves them. Each guide is one raw
// string, and helpTopics() at the end pairs it with a name and a one-line summary. The help
// command, its subcommands and the topic list read that table and nothing else here. The bodies
// are written to the output as they stand, so line breaks, indentation and column widths are those
// typed below. A raw string ends at the first closing parenthesis followed directly by a double
// quote, so that pair must not occur inside a guide.
constexpr const char* kEnvironment = R"(Environment variables used by tw.

Server and sign-in
  TW_SERVER_ADDR
      Default gRPC server address for commands that accept --server. When unset,
      tw uses the service's production endpoint on port 443 with TLS. For a
      local server, use a loopback address on port 50051 (localhost:50051).
  TARNWICK_GRPC_ADDR, TARNWICK_SERVER_ADDR
      Compatibility aliases, read only when TW_SERVER_ADDR is unset
      (TARNWICK_GRPC_ADDR first).
  TW_TOKEN
      Sign in from the environment instead of the saved config (for scripts
      and agents). When set (and not blank), tw sends this bearer token to the
      server named by TW_SERVER_ADDR or its aliases, else the saved config's
      address, else the default; the saved token, subject and active account
      are ignored, while saved aliases still work. Never put it on a command
      line others can read.
  TW_TLS
      Forces the transport: 1 or true (any case) always uses TLS, 0 or false
      always uses plaintext. It wins over a grpcs://, https://, grpc:// or
      http:// prefix of the address and over --insecure. Without it, addresses
      on port 443 and non-loopback hosts use TLS and loopback hosts
      (localhost, 127.0.0.1, ::1) use plaintext.
  TW_INSECURE
      1 or true (any case) allows a plaintext connection to a non-loopback
      server, like --insecure. It does not override a grpcs:// or https://
      prefix, nor TW_TLS=1.
  TW_TRACE
      Path of a file to which tw appends one JSON line per server call attempt
      and per stream opened: rpc (the method), code, duration_ms, time, and
      error when the call failed. Unset or blank turns tracing off; the file is
      created with mode 0600 and tracing never changes a call's outcome.

Web and gateway
  TW_WEB_URL
      Default browser UI base address for tw browse and printed web links.
  TARNWICK_WEB_URL
      Alias of TW_WEB_URL, read when it is unset.
  TW_GATEWAY_URL
      Default HTTP JSON gateway address used by the sign-up approval page.
  TARNWICK_GATEWAY_URL
      Alias of TW_GATEWAY_URL, read when it is unset.
  TW_HTTP_ADDR, TARNWICK_HTTP_ADDR
      Sources for the default gateway address when no gateway address is set.

Local state
  TW_CLIENT_CACHE_DIR
      Overrides the root of the shared local content-addressed object cache.
  TARNWICK_CLIENT_CACHE_DIR
      Alias of TW_CLIENT_CACHE_DIR, read when it is unset.

Output and notices
  TW_NO_UPDATE_CHECK=1
      Stops the daily release lookup and the newer-release notice;
      tw upgrade --check still looks.
  NO_COLOR
      Any non-empty value turns ANSI colour off.
  TERM=dumb
      No colour and no sticky interactive shell headers.
)";

// The double braces in the template examples are printed as typed, because the body goes straight
// to the stream and never serves as a format string; doubling or escaping them would show up in
// the help. The line with the bracketed slice source ends in a parenthesis and a single quote,
// which does not close the raw string, whereas a double quote there would. The error object is
// sample output, and a test looks for its quoted "retriable" key.
constexpr const char* kFormatting = R"(tw writes human-readable text to standard output by default. Scripts should ask
for machine output, which is stable:

  --json                  JSON output with every field
  --format json           the same
  --json=field,field      only the named top-level fields
  --jq EXPRESSION         filter the JSON output with jq syntax
  --template TEXT         format the same JSON-shaped fields with a template

Examples:

  tw status --json
  tw auth status --format json
  tw auth status --json=signed_in,server_addr,reason
  tw context --json=active_slice,active_slice_source
  tw auth status --jq '.signed_in'
  tw context --jq '.active_slice'
  tw auth status --template '{{.server_addr}} signed in: {{.signed_in}}'
  tw context --template '{{.active_slice}} ({{.active_slice_source}})'

Diagnostics, progress and errors are written to standard error. Long uploads,
syncs and hydrations report progress there: one line rewritten in place on a
terminal, otherwise a line every few seconds. --json and --quiet turn progress
off.

With any machine-output option (--json, --format json, --jq, --template),
errors are written to standard error as JSON:

  {
    "error": {
      "code": "not_logged_in",
      "message": "not logged in",
      "hint": "Run tw auth login.",
      "retriable": false
    }
  }

--quiet suppresses non-essential text. --no-color or NO_COLOR disables colour.
Scripts should rely on the JSON fields that tw schema documents.
)";

// A test expects the output to begin with exactly this first line, so neither a blank line nor
// other words may come before it. The numbers are also looked up with their two leading spaces.
// The closing paragraph names the same four machine-output options as the formatting guide, so a
// change to that set belongs in both texts.
constexpr const char* kExitCodes = R"(Exit codes returned by tw:

  0  success
  1  general command failure
  2  command canceled
  3  tw sync finished but left files with conflict markers: resolve them,
     then run tw modify
  4  authentication missing, invalid, or rejected by the server

With --json, --format json, --jq or --template, structured error details
(code, message, hint, retriable) are printed on standard error.
)";

constexpr const char* kPaths = R"(Server paths are canonical account-rooted paths: the first segment names the
account.

  /zorn/notes/todo.md          a file in user zorn's account
  /acme/services/api/main.go   a file of the acme account

tw fs commands require absolute server paths and are scoped to the signed-in
user's home slice: for user zorn, changes must stay under /zorn.

  tw fs ls /zorn
  tw fs cat /zorn/notes/todo.md

Workspaces materialise the account-rooted paths below the workspace root: the
server file /zorn/hello/readme.md is materialised locally as
zorn/hello/readme.md, and /acme/services/api as acme/services/api.

Inside tw shell, relative paths are resolved from the shell's current server
directory, and absolute paths stay canonical server paths.
)";

// Two notations that look alike are set against each other here: zorn/home is a slice reference,
// while /zorn is the path that slice covers. A leading slash therefore changes the meaning of an
// example. Following the text, a signed-in zorn who types the bare word home gets zorn/home, and
// that slice covers /zorn. A test searches for the phrase that contrasts the two paths, so it has
// to stay on one line.
constexpr const char* kSlices = R"(A slice is a named view over one or more account-rooted path prefixes of the
repository.

References use the form <account>/<slice> (acme/payments; acme:payments works
too). When you are signed in, a bare slice slug is expanded to the signed-in
account: for user zorn, home means zorn/home.

The reserved home slice is created at sign-up and covers the account root
(/zorn, not /zorn/home).

Custom personal slices use other slugs and cover existing paths of the same
account: zorn/dotfiles covering /zorn/dotfiles.

A workspace is bound to exactly one slice, and changesets created from it use
that slice as their authoring slice.

  tw init zorn/home
  tw init acme/payments
)";

// The YAML sample and the commands after it belong together. The command that starts deploy passes
// version=1.4.2 for the required input version and leaves environment to its declared default,
// staging; the script line then refers to both in capitals. In the same way HOOK_SECRET stands
// both in the secrets list of notify and as its signing key, so rename such names in each place.
// Indent the sample with spaces, because YAML does not accept tabs there and readers will copy it.
// The step-output expression with its dollar sign and double braces is plain text to this program
// and needs no escaping.
constexpr const char* kAutomations = R"(An automation lives in <folder>/.tarnwick/automations.yaml and runs on events
under that folder (a push, a tag created, changeset events, a check run
completing) or manually, with typed inputs and folder-scoped secrets.

Action kinds:
  http     a signed HTTP POST of the event payload
  worker   a JavaScript module under .tarnwick/, run on Cloudflare Dynamic Workers
  bash     a command or script in an ephemeral Cloudflare Container
  check    runs checks of the folder's checks.yaml on the CI runner pool (those
           check runs are marked started_by: automation)
  uses     calls a reusable template, an automation declared with on: [call]
  steps    a sequential pipeline with step outputs and conditions

Example .tarnwick/automations.yaml:

  version: 1
  automations:
    deploy:
      description: Deploy the API by hand
      on: [manual]
      manual:
        roles: [admin]              # account roles that may start it: admin, writer
        require_human: true         # a person, not an agent, must start it
        confirm: "Deploy to production?"   # asked before the run starts
      inputs:
        version:
          type: string              # string, choice, boolean or number
          required: true
        environment:
          type: choice
          options: [staging, production]
          default: staging
      secrets: [DEPLOY_TOKEN]       # secrets of this folder the action receives
      network: [api.example.com]    # hosts the action may reach
      action:
        bash:
          runtime: node             # base, node, python, go or cloud
          size: basic               # lite, basic, standard-1 or standard-2
          checkout: folder          # none, folder or account
          run: ./deploy.sh "$VERSION" "$ENVIRONMENT"
    notify:
      description: Tell the chat service about every push
      on: [push]
      secrets: [HOOK_SECRET]
      action:
        http:
          url: https://hooks.example.com/tarnwick
          sign: HOOK_SECRET         # signature header X-Tarnwick-Signature-256

Commands:

  tw auto ls                        # automations that apply here
  tw auto inspect /acme/ci/build@v1 # a reusable template and its tags
  tw auto runs deploy               # its recent runs
  tw auto show <run-id>             # one run
  tw auto logs <run-id> --follow    # a run's log
  tw auto run deploy -i version=1.4.2   # start a manual automation
  tw auto rerun <run-id>            # run a finished run again
  tw auto cancel <run-id>           # cancel a run that has not finished

Reusable templates are referenced as /<account>[/<dir>...]/<name>, pinned with
@<tag> or @sha256:...; references across accounts must pin a public slice tag
or commit. When the template's secret names differ from yours, map them:
secrets: {TEMPLATE_SLOT: YOUR_SECRET}.

Steps emit outputs with tw.setOutput(key, value) in workers and
tw-auto set-output key value in bash, and later steps read them as
${{ steps.<id>.outputs.<key> }}.

Definitions always come from the head of the target ref, not from the change
being tested, and changes under .tarnwick/ need the approval of an account
owner or admin. When network is set, bash secrets are sealed behind the egress
gate: the job sees placeholders that the gate unwraps only on requests to the
allowed hosts. Raw TCP tools (database clients, ssh) opt into direct egress
(egress: direct, with their secrets listed under reveal) and read secrets from
the environment or from files under TARNWICK_SECRETS_DIR.

More: the automations guide in the Tarnwick documentation, /docs/automations on
the web app.
)";

// The percent signs in the shell examples are printed literally, since the body is streamed and
// not used as a printf pattern. In a template line the name on the left is the variable to be
// written and the part after the colon is the secret to read; the sample happens to use
// DATABASE_URL for both, but the general form above it shows that they may differ. The pipes in
// the examples carry the value on standard input, which keeps the secret off the command line of
// tw itself.
constexpr const char* kSecrets = R"(A secret is a value Tarnwick keeps encrypted and gives to CI checks as an
environment variable named after it. An account owns it, and it applies to
folders and everything below them. A check gets the secrets at the folder of
the checks.yaml that defines it.

Account owners and admins manage secrets, with tw secret or the web app's
Secrets page. No page shows a value; only tw secret env reads values back.

  printf %s "$TOKEN" | tw secret create CI_TOKEN --path /acme/services
  printf %s "$TOKEN" | tw secret create CI_TOKEN --slice acme/payments
  tw secret ls
  tw secret update CI_TOKEN --add-path /acme/web
  printf %s "$NEW" | tw secret update CI_TOKEN --value
  tw secret rm CI_TOKEN

--path takes an absolute folder (/acme for the whole account); --slice stands
for the slice's folders. A value typed at a terminal is not echoed.

Local env files
  A template holds lines of the form NAME=tarnwick-secret:SECRET_NAME:

    DATABASE_URL=tarnwick-secret:DATABASE_URL

  tw secret env .env.template -o .env fills in the values. The folder is found
  from the template's place in a workspace, or given with --path. The output
  file gets mode 600, values are never printed to a terminal, and the server
  logs every read.

Folders and precedence
  A folder holds at most one secret of a name. Where secrets of one name apply
  at several folders, the closest folder wins. tw slice secret set, rm and ls
  work on one slice's folders.

Who can read a secret
  The CI daemon of every slice whose changes run a check defined at or below
  its folder, and every writer who can add a check there. Values of 4 or more
  characters are masked as *** in check logs and summaries.
)";

}  // namespace

// The one way into the guides from other files, as the strings above are local to this one. Adding
// a guide takes a new string and a row in this table; the help command then builds its subcommand
// and its line in the topic list from that row. The tests spell out the names, the order and the
// summaries, so they need the same change.
const std::vector<helpTopic>& helpTopics() {
  // Built on the first call and kept until the program ends; the language makes sure that
  // concurrent first calls build it once. The row order is the order users see. A name is compared
  // with a single command-line word and doubles as a subcommand name, so it has to be one word
  // without spaces. The topic list pads the name and its colon to 13 columns: "automations:" takes
  // 12 and fits, while a name of 13 letters or more would push its summary out of line.
  static const std::vector<helpTopic> kTopics = {
      {"environment", "Environment variables used by tw", kEnvironment},
      {"formatting", "Text, JSON, and error output conventions", kFormatting},
      {"exit-codes", "Exit codes returned by tw", kExitCodes},
      {"paths", "Account-rooted path rules", kPaths},
      {"slices", "Home slices, custom slices, and slice slugs", kSlices},
      {"automations", "Run HTTP hooks, JS workers, bash containers, or checks on folder events or manually",
       kAutomations},
      {"secrets", "Pass secret values to the CI checks of some folders", kSecrets},
  };
  // Returned by reference, not copied. The help subcommands keep pointers to single rows and use
  // them later, when they run, so the table must stay constant and must not be rebuilt or resized
  // after the first call.
  return kTopics;
}

}  // namespace tw::cli
