// Schema annotations, output declarations and the default-output table.
#include "cli/schema_meta.h"

#include <algorithm>

namespace tw::cli {

// Records which top-level JSON members a command prints, looks them up again, and uses them to
// check an output request or write a result. A declaration lives as two string annotations on the
// command, one marking that it exists and one holding the list. Lookup reads those first and falls
// back to a static table keyed by the command's full path. The check walks up from a command to
// build that path, then hands the resolved list to CheckOutputOptions. Declarations must therefore
// be made before the command is checked or listed.
bool AnnotationTrue(const Command& cmd, std::string_view key) {
  auto it = cmd.Annotations.find(std::string(key));
  return it != cmd.Annotations.end() && it->second == "true";
}

// The names are flattened into one string, so a name must not contain a comma:
// resolveSchemaMachineOutput would split it in two. A second call replaces the earlier list
// instead of extending it.
void WithSchemaOutputFields(Command* cmd, const std::vector<std::string>& names) {
  // A null command is skipped, so WithSchemaOutput can be given a list of commands in which some
  // are absent.
  if (!cmd) return;
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name except the first: {"id", "ref"} becomes "id,ref". A
    // trailing comma would be read back as an extra empty name.
    if (i) joined += ",";
    joined += names[i];
  }
  // Presence is stored apart from the list because an empty list is a valid declaration. It means
  // "no members" and must still win over the table.
  cmd->Annotations[std::string(kSchemaOutputSet)] = "true";
  cmd->Annotations[std::string(kSchemaOutput)] = joined;
}

// Order matters, since the result is the order in which members are listed. {{"kind"}, {"id",
// "ref"}, {"ref", "web_url"}} gives kind, id, ref, web_url: the second "ref" is dropped and the
// first keeps its place.
std::vector<std::string> JoinJSONFields(const std::vector<std::vector<std::string>>& parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) {
    for (const std::string& n : part) {
      // Searching the output itself keeps the order without a second container. The cost grows
      // with the square of the length, which is negligible for lists of a dozen or so names.
      if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
    }
  }
  return out;
}

Err WriteSchemaOutput(std::ostream& w, const Options& opts, const Json& value, const std::function<Err()>& text) {
  // JSON is tested before Quiet, so a quiet run that asked for JSON still prints it. Quiet
  // silences the text form alone.
  if (opts.JSONOutput()) return WriteJSONOutput(w, opts, value);
  // Calling an empty std::function throws, so a missing renderer is handled here and counts as
  // success with nothing printed.
  if (opts.Quiet || !text) return {};
  return text();
}

// The reference stays valid until the program ends. Keys are the root name and the command names
// joined by single spaces, and must match what resolveSchemaMachineOutput builds. After a command
// is renamed, an unchanged key simply stops matching and the command falls back to having no known
// members. A key entered twice does not fail to compile; just one of the two entries is kept.
const std::map<std::string, std::vector<std::string>, std::less<>>& defaultOutputFields() {
  // Built on first use and only read afterwards.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTable = {
      {"tw auth login", {"server_addr", "subject_id"}},
      {"tw auth token", {"token", "server_addr", "subject_id"}},
      {"tw auth logout", {"signed_in", "was_signed_in", "server_addr", "config_path"}},
      {"tw auth keys list", {"account", "agent_subject_id", "keys"}},
      {"tw auth keys create", {"account", "agent_subject_id", "key", "secret"}},
      {"tw auth keys revoke", {"key"}},
      {"tw auth use-key", {"server_addr", "subject_id", "account"}},
      {"tw agent create", {"agent_subject_id", "account", "key", "secret", "slice", "role"}},
      {"tw upgrade", {"current", "latest", "target", "path", "upgraded", "up_to_date"}},
      {"tw doctor", {"ok", "checks"}},
      {"tw feedback", {"id", "subject_id", "account", "body", "category", "context", "status", "created_at"}},
      {"tw feedback send", {"id", "subject_id", "account", "body", "category", "context", "status", "created_at"}},
      {"tw feedback resolve", {"id", "status", "resolution", "resolved_by", "resolved_at"}},
      {"tw group list", {"account", "groups"}},
      {"tw group delete", {"account", "name", "handle", "deleted"}},
      {"tw context", {"cwd", "config_path", "server_addr", "signed_in", "subject_id", "auth_reason", "workspace", "active_slice", "active_slice_source"}},
      {"tw config list", {"config_path", "server_addr", "subject_id", "token_present"}},
      {"tw config get", {"<key>"}},
      {"tw config set", {"config_path", "server_addr", "subject_id", "token_present"}},
      {"tw alias list", {"aliases"}},
      {"tw alias set", {"name", "expansion"}},
      {"tw alias delete", {"name", "deleted"}},
      {"tw rpc list", {"methods"}},
      {"tw rpc call", {"RPC response fields"}},
      {"tw check list", {"changeset", "checks"}},
      {"tw check rerun", {"name", "status", "run_id", "attempt"}},
      {"tw browse", {"url"}},
      {"tw log", {"scope", "commits", "next_page_token"}},
      {"tw show", {"id", "short_id", "parent_ids", "root_tree_id", "author", "message", "created_at", "changed_paths"}},
      {"tw init", {"workspace", "slice_id", "base_commit_id", "client_object_cache", "hydrated"}},
      {"tw mount", {"id", "ref", "mount_path", "base_commit", "files"}},
      {"tw mount list", {"workspaces"}},
      {"tw mount status", {"id", "ref", "mount_path", "mounted", "read_only", "base_commit", "files", "local_edits", "daemon"}},
      {"tw mount discard", {"id", "discarded"}},
      {"tw checkpoint", {"number", "created_at", "message", "auto", "base_commit", "edits"}},
      {"tw checkpoint list", {"checkpoints"}},
      {"tw rewind", {"number", "created_at", "message", "auto", "base_commit", "edits"}},
      {"tw fork", {"number", "base_commit", "edits", "mount_path"}},
      {"tw cache", {"path", "objects", "bytes", "max_bytes", "pinned"}},
      {"tw cache status", {"path", "objects", "bytes", "max_bytes", "pinned"}},
      {"tw cache prune", {"objects", "bytes", "max_bytes", "removed", "removed_bytes", "pinned", "dry_run"}},
      {"tw restore", {"restored"}},
      {"tw unmount", {"id", "mount_path", "unmounted"}},
      {"tw fetch", {"files", "fetched", "fetched_bytes", "already_cached"}},
      {"tw workspace delete", {"path", "kind", "slice", "deleted", "discarded_edits"}},
      {"tw workspace hydrate", {"workspace", "base_commit_id", "client_object_cache", "hydrated"}},
      {"tw sync", {"workspace", "previous_base_commit_id", "new_base_commit_id", "status", "updated_paths", "local_paths", "merged_paths", "conflict_paths", "merge_strategy", "changeset_id", "patchset_id", "overlap_warnings"}},
      {"tw workspace sync", {"workspace", "previous_base_commit_id", "new_base_commit_id", "status", "updated_paths", "local_paths", "merged_paths", "conflict_paths", "merge_strategy", "changeset_id", "patchset_id", "overlap_warnings"}},
      {"tw status", {"workspace", "changed_path_count", "changed_paths", "conflict_count", "conflict_paths", "changeset_id", "patchset_id", "overlap_warnings"}},
      {"tw diff", {"workspace", "base_commit_id", "from_commit_id", "to_commit_id", "changed_path_count", "changed_paths", "diff"}},
      {"tw ci", {"workspace", "changed_path_count", "changed_paths", "results"}},
      {"tw create", {"changeset_id", "patchset_id", "patchset_number", "dependency_id", "web_url", "submit", "overlap_warnings"}},
      {"tw modify", {"changeset_id", "patchset_id", "patchset_number", "dependency_id", "web_url"}},
      {"tw submit", {"dependency_id", "status", "results"}},
      {"tw deps", {"dependency_id", "status", "active_changeset_id", "root_changeset_id", "changesets"}},
      {"tw update-dependents", {"dependency_id", "status", "updated_changesets"}},
      {"tw switch", {"changeset_id", "patchset_id", "patchset_number", "dependency_id"}},
      {"tw up", {"changeset_id", "patchset_id", "patchset_number", "dependency_id"}},
      {"tw down", {"changeset_id", "patchset_id", "patchset_number", "dependency_id"}},
      {"tw top", {"changeset_id", "patchset_id", "patchset_number", "dependency_id"}},
      {"tw bottom", {"changeset_id", "patchset_id", "patchset_number", "dependency_id"}},
      {"tw move", {"dependency_id", "status", "active_changeset_id", "root_changeset_id", "changesets"}},
      {"tw insert", {"changeset_id", "patchset_id", "patchset_number", "dependency_id", "web_url"}},
      {"tw detach", {"dependency_id", "status", "active_changeset_id", "root_changeset_id", "changesets"}},
      {"tw cs edit", {"changeset", "title", "description"}},
      {"tw cs collaborators", {"changeset", "changeset_id", "author", "original_author", "collaborators"}},
      {"tw cs collaborators list", {"changeset", "changeset_id", "author", "original_author", "collaborators"}},
      {"tw cs collaborators add", {"changeset", "changeset_id", "collaborators"}},
      {"tw cs collaborators rm", {"changeset", "changeset_id", "collaborators"}},
      {"tw cs handoff", {"changeset", "changeset_id", "author", "original_author"}},
      {"tw cs list", {"changesets"}},
      {"tw cs show", {"changeset"}},
      {"tw cs status", {"changeset", "checks"}},
      {"tw slice list", {"account", "slices", "shared"}},
      {"tw slice paths", {"ref", "included_paths"}},
      {"tw slice history", {"ref", "slice_id", "versions"}},
      {"tw slice delete", {"slice_id", "ref", "history_kept"}},
      {"tw slice rename", {"id", "ref", "former_names", "previous_ref"}},
      {"tw slice archive", {"id", "ref", "archived"}},
      {"tw slice unarchive", {"id", "ref", "archived"}},
      {"tw intent list", {"slice", "intents"}},
      {"tw intent clear", {"slice", "deleted_ids", "deleted"}},
      {"tw fs ls", {"path", "slice", "commit_id", "entries"}},
      {"tw fs cat", {"path", "slice", "commit_id", "content_hash", "data_base64"}},
      {"tw fs mkdir", {"operation", "slice", "up_to_date", "commit_id", "new_ref_commit_id", "changed_paths"}},
      {"tw fs write", {"operation", "slice", "up_to_date", "commit_id", "new_ref_commit_id", "changed_paths"}},
      {"tw fs touch", {"operation", "slice", "commit_id", "new_ref_commit_id", "changed_paths"}},
      {"tw fs upload", {"operation", "slice", "changeset", "changeset_id", "changeset_url", "submitted", "up_to_date", "commit_id", "new_ref_commit_id", "changed_paths", "skipped_paths", "dry_run", "added_paths", "modified_paths", "deleted_paths"}},
      {"tw fs mv", {"operation", "slice", "commit_id", "new_ref_commit_id", "changed_paths"}},
      {"tw fs rm", {"operation", "slice", "commit_id", "new_ref_commit_id", "changed_paths"}},
      {"tw import", {"source", "mount_path", "mode", "target_ref", "final_commit_id", "commits"}},
  };
  return kTable;
}

// The two empty-looking results differ. An engaged optional with an empty list means the command
// is declared to have no members, while nullopt means nothing is known about it.
// CheckCommandOutput treats them differently.
std::optional<std::vector<std::string>> resolveSchemaMachineOutput(const Command& root,
                                                                   const std::vector<const Command*>& path,
                                                                   const Command& cmd) {
  // The marker decides, not the list. If it holds anything but "true", a stored list is ignored
  // and the table is consulted instead.
  if (AnnotationTrue(cmd, kSchemaOutputSet)) {
    std::vector<std::string> names;
    std::string text = cmd.Annotation(kSchemaOutput);
    // Without this return the loop would push one empty name for an empty string, turning a
    // declaration of no members into a declaration of one.
    if (text.empty()) return names;
    size_t start = 0;
    // Reverses the join in WithSchemaOutputFields. For "id,ref", the first pass finds the comma at
    // 2, pushes "id" and moves start to 3; the second finds none, pushes "ref" and stops. The exit
    // test comes after the push so that the last name is kept.
    for (;;) {
      size_t comma = text.find(',', start);
      names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return names;
  }
  // The path leaves out the root, so its name is put in first. Root "tw" with path cs, list gives
  // "tw cs list". An empty path looks up the root name alone.
  std::string canonical = root.Name();
  for (const Command* c : path) canonical += " " + c->Name();
  const auto& table = defaultOutputFields();
  // The entry is copied into the result, so a caller can change its list without touching the
  // shared table.
  if (auto it = table.find(canonical); it != table.end()) return it->second;
  return std::nullopt;
}

Err CheckCommandOutput(const Command& cmd, const Options& opts) {
  std::vector<const Command*> path;
  // The walk runs from the command up to the root, and inserting at the front turns it into
  // top-down order: for "tw cs list", list goes in first and cs is then placed before it. The root
  // has no parent, so the loop ends before adding it.
  for (const Command* c = &cmd; c->HasParent(); c = c->Parent()) path.insert(path.begin(), c);
  auto fields = resolveSchemaMachineOutput(cmd.Root(), path, cmd);
  if (!fields) {
    // With no known members there is nothing to compare selected fields with, so they are removed
    // from a copy and the caller's options stay as they were.
    Options unselected = opts;
    unselected.JSONFields.clear();
    return CheckOutputOptions(unselected, {});
  }
  // A command declared with an empty list also arrives here, with its selected fields still in
  // place to be checked against that list.
  return CheckOutputOptions(opts, *fields);
}

}  // namespace tw::cli
