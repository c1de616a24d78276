// The project_repos and project_tasks tools: thin clients of the manager's repository and task
// routes, one attempt each.
#include "mail/project_tools.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "manager/manager_client.hpp"

namespace kelto {

using nlohmann::json;

namespace {

// Answers two agent tools by calling the manager's HTTP routes and turning its JSON replies into
// text. executeProjectRepos and executeProjectTasks parse the raw arguments, check the type of
// each field they know, check the manager settings and then dispatch on the action, so malformed
// arguments fail before a request goes out. A repo reply that does not decode is an error, while a
// task reply that does not decode is handed back as the raw body. Repo addresses in a successful
// answer pass through withoutURLCredentials. No state is kept between calls.
constexpr std::size_t kDescriptionCut = 200;
constexpr std::string_view kHelperNote = "Credentials are supplied by the agent's git credential helper.";

// Takes the schema by value, so the caller's copy stays as it was and calls can be nested inside a
// property list.
json described(json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}
json projectToolsTyped(std::string_view type) { return {{"type", type}}; }
json oneOf(std::initializer_list<std::string_view> values) {
  json list = json::array();
  for (std::string_view v : values) list.push_back(v);
  return {{"type", "string"}, {"enum", std::move(list)}};
}

// A literal null counts as an object without fields, so it goes on with the defaults of the
// caller. Arrays, strings and numbers are refused here, which lets the code behind it look up
// fields without asking again what kind of value it has.
Result<json> argsObject(std::string_view raw) {
  auto j = parseJSON(raw);
  if (!j) return fail(Error::wrapping("invalid params: " + j.error().text(), j.error()));
  if (j->is_null()) return json::object();
  if (!j->is_object())
    return failf("invalid params: json: cannot unmarshal {} into the arguments object", jsonKind(*j));
  return std::move(*j);
}

// Reads each named field strictly; the first wrong type is the params error.
template <class... Fields>
Status readAll(const json& j, Fields&... fields) {
  // The fold calls `one` on the fields from left to right, and once st holds an error the
  // remaining calls return at once. With two wrong types the message therefore names the one that
  // comes first in the caller's argument list, not in the JSON text. Each field is a pair of the
  // JSON key and the variable that receives the value.
  Status st;
  const auto one = [&](auto& field) {
    if (!st) return;
    if (auto r = readField(j, field.first, field.second); !r)
      st = fail("invalid params: " + r.error().text());
  };
  (one(fields), ...);
  return st;
}

// Both settings must be present. The two execute functions ask this after reading the arguments,
// so a wrong argument type is reported even when the manager is not configured.
bool managerConfigured() {
  auto cfg = config();
  return !cfg->managerHost.empty() && !cfg->gatewayToken.empty();
}

std::string lowerTrimmed(std::string_view s) { return toLowerASCII(trimSpace(s)); }

// The longest prefix of at most n bytes that ends on a character boundary.
std::string_view cutAtCharacter(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  // s is longer than n here, so s[end] is in range. A byte of the form 10xxxxxx continues a
  // character, so the loop steps back to the byte that starts it. With n = 200 and a three-byte
  // character starting at 199, s[200] is a continuation byte and s[199] is not, so 199 bytes are
  // kept.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

struct Task {
  std::int64_t id = 0, projectID = 0;
  std::string title, description, status, priority;
};
// Fails on the first field of the wrong type. The three callers drop the error text and return the
// manager's raw body instead, so the wording here does not reach the model.
Result<Task> taskFromJSON(const json& j) {
  if (!j.is_object()) return fail("not a task");
  Task t;
  TRY(readField(j, "id", t.id));
  TRY(readField(j, "project_id", t.projectID));
  TRY(readField(j, "title", t.title));
  TRY(readField(j, "description", t.description));
  TRY(readField(j, "status", t.status));
  TRY(readField(j, "priority", t.priority));
  return t;
}

Result<std::string> reposList(const Context& ctx, std::int64_t projectID) {
  std::string path = "/api/agent/repos";
  // Zero, the value the tool starts with, and negative ids mean no filter, so the repos of all the
  // agent's projects are asked for.
  if (projectID >= 1) path += "?project_id=" + std::to_string(projectID);
  const std::string body = TRY(managerGet(ctx, managerURL(path)));
  auto list = parseJSON(body);
  // Holds body by reference, so it must not outlive this call.
  const auto decodeError = [&](std::string_view why) {
    return failf("decode repos: {} (body={})", why, body);
  };
  if (!list) return decodeError(list.error().text());
  // A null reply is let through and ends as the empty list below.
  if (!list->is_array() && !list->is_null())
    return decodeError("json: cannot unmarshal " + std::string(jsonKind(*list)) + " into a list of repos");
  struct Repo {
    std::int64_t id = 0;
    std::string source, projectName, url, branch, label;
  };
  std::vector<Repo> repos;
  if (list->is_array()) {
    for (const json& item : *list) {
      if (!item.is_object())
        return decodeError("json: cannot unmarshal " + std::string(jsonKind(item)) + " into a repo");
      Repo r;
      std::int64_t project = 0;
      // The braced list runs all seven reads before the loop starts, so r is filled as far as
      // possible by then and the loop just looks for the first failure. One bad field fails the
      // whole list rather than dropping a row.
      for (const Status& st :
           {readField(item, "id", r.id), readField(item, "source", r.source),
            readField(item, "project_id", project), readField(item, "project_name", r.projectName),
            readField(item, "repo_url", r.url), readField(item, "branch", r.branch),
            readField(item, "label", r.label)}) {
        if (!st) return decodeError(st.error().text());
      }
      repos.push_back(std::move(r));
    }
  }
  // The two texts differ because with a filter the cause may also be that the agent is not on that
  // project.
  if (repos.empty()) {
    if (projectID >= 1)
      return fmt::format("No repos linked to project {} (or you are not on that project).", projectID);
    return std::string("No repos linked to any of your projects.");
  }
  std::string out = fmt::format("Found {} repo(s):\n\n", repos.size());
  out += "| repo_id | source | Project | Repo URL | Branch | Label |\n";
  out += "|---------|--------|---------|----------|--------|-------|\n";
  // An empty source is shown as "project", the same value reposCloneURL falls back to, so a source
  // copied from this table into clone_url names the same kind of repo.
  for (const Repo& r : repos) {
    out +=
        fmt::format("| {} | {} | {} | {} | {} | {} |\n", r.id, r.source.empty() ? "project" : r.source,
                    r.projectName, withoutURLCredentials(r.url), r.branch, r.label.empty() ? "—" : r.label);
  }
  out += "\nFor a clone URL: project_repos(action: \"clone_url\", repo_id: <id>, source: \"<source>\")\n";
  return out;
}

Result<std::string> reposCloneURL(const Context& ctx, std::int64_t repoID, std::string_view given) {
  // Checked before the request, since an omitted repo_id arrives as 0.
  if (repoID < 1) return fail("repo_id is required for clone_url");
  // " Direct " becomes "direct" and an empty source becomes "project". Other words are not refused
  // here; they go to the manager, escaped for the query string.
  std::string source = lowerTrimmed(given);
  if (source.empty()) source = "project";
  const std::string body = TRY(managerGet(
      ctx, managerURL(fmt::format("/api/agent/repos/{}/clone-url?source={}", repoID, queryEscape(source)))));
  auto reply = parseJSON(body);
  if (!reply) return failf("decode clone-url: {}", reply.error().text());
  std::string repoURL, branch, clone;
  // Null passes this check and skips the reads below, leaving the three strings empty.
  if (!reply->is_object() && !reply->is_null())
    return failf("decode clone-url: json: cannot unmarshal {} into the clone-url reply", jsonKind(*reply));
  if (reply->is_object()) {
    for (const Status& st : {readField(*reply, "repo_url", repoURL), readField(*reply, "branch", branch),
                             readField(*reply, "clone_url", clone)}) {
      if (!st) return failf("decode clone-url: {}", st.error().text());
    }
  }
  // The address goes to the model and the stored history; the helper hands git its token.
  clone = withoutURLCredentials(clone);
  // branch and clone are each used twice, once as a labelled line and once in the git command, so
  // the arguments must stay in the order of the placeholders.
  return fmt::format("repo: {}\nbranch: {}\nclone_url: {}\n\nClone with:\n  git clone -b {} {}\n\n{}",
                     withoutURLCredentials(repoURL), branch, clone, branch, clone, kHelperNote);
}

Result<std::string> reposCreate(const Context& ctx, const std::string& name, const std::string& description,
                                const std::string& visibility, std::int64_t projectID) {
  // Trimming serves this test alone: a name of blanks is refused, but any other name is sent with
  // its spaces as given.
  if (trimSpace(name).empty()) return fail("name is required for action=create");
  // All four keys are sent even when they hold nothing: an empty visibility goes out as "" and a
  // project id of 0 as 0.
  const json request{
      {"name", name}, {"description", description}, {"visibility", visibility}, {"project_id", projectID}};
  const std::string body = TRY(managerPost(ctx, managerURL("/api/agent/repos"), dumpJSON(request)));
  auto reply = parseJSON(body);
  const auto decodeError = [&](std::string_view why) {
    return failf("decode create: {} (body={})", why, body);
  };
  if (!reply) return decodeError(reply.error().text());
  if (!reply->is_object() && !reply->is_null())
    return decodeError("json: cannot unmarshal " + std::string(jsonKind(*reply)) + " into the create reply");
  std::int64_t id = 0, project = 0;
  std::string created, branch, clone;
  if (reply->is_object()) {
    for (const Status& st : {readField(*reply, "id", id), readField(*reply, "name", created),
                             readField(*reply, "branch", branch), readField(*reply, "project_id", project),
                             readField(*reply, "clone_url", clone)}) {
      if (!st) return decodeError(st.error().text());
    }
  }
  clone = withoutURLCredentials(clone);
  // Name, id and project come from the reply and not from the request, so the text reports what
  // the manager says it created.
  return fmt::format(
      "✅ Created repo {} (id {}), linked to project {} and granted you push access.\nbranch: {}\nclone_url: "
      "{}\n\nStart working:\n  git clone {}\n\n{}",
      quote(created), id, project, branch, clone, clone, kHelperNote);
}

}  // namespace

std::string withoutURLCredentials(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const std::string scheme = toLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::string(url);
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// The schema has no "required" list because executeProjectRepos reads a missing action as "list".
// The names and action values here must match the ones it reads and compares, since nothing else
// ties the two together.
std::optional<ToolDefinition> projectReposToolDef() {
  json properties{
      {"action",
       described(
           oneOf({"list", "clone_url", "create"}),
           "What to do — 'list' (default), 'clone_url' (requires repo_id), or 'create' (requires name)")},
      {"project_id",
       described(projectToolsTyped("integer"),
                 "For action=list, optional project ID filter. For action=create, which project the new repo "
                 "belongs to (required only if you're on more than one project).")},
      {"repo_id", described(projectToolsTyped("integer"), "For action=clone_url, the repo's id (from action=list)")},
      {"source",
       described(oneOf({"project", "direct"}),
                 "For action=clone_url, repo source ('project' = inherited via project, 'direct' = direct "
                 "git_repo_access). Defaults to 'project'. Use the value from action=list output.")},
      {"name", described(projectToolsTyped("string"),
                         "For action=create, the new repo name (alphanumeric with -._, max 128 chars).")},
      {"description", described(projectToolsTyped("string"), "For action=create, an optional repo description.")},
      {"visibility", described(oneOf({"private", "public"}),
                               "For action=create, repo visibility. Defaults to 'private'.")}};
  return ToolDefinition{"project_repos",
                        "Discover, clone, and create git repos for your assigned projects. action='list' "
                        "(default) shows all repos. action='clone_url' with repo_id returns a ready-to-clone "
                        "URL — for HTTPS repos with a Vault credential, the PAT is injected automatically so "
                        "you can `git clone <clone_url>` directly. For SSH repos the URL is returned "
                        "unchanged (your SSH key handles auth). action='create' with name creates a NEW "
                        "internal repo, links it to your project, and grants you push access — only works "
                        "when you're assigned to a project (pass project_id if you're on more than one). "
                        "Returns a credentialed clone_url you can immediately push to.",
                        json{{"type", "object"}, {"properties", std::move(properties)}}};
}

// Unlike project_repos, this tool requires an action: executeProjectTasks has no default, and an
// empty one ends in its unknown-action error. A property added here also needs a pair and a place
// in readAll there.
std::optional<ToolDefinition> projectTasksToolDef() {
  json properties{
      {"action", described(oneOf({"list", "create", "update"}), "What to do")},
      {"task_id", described(projectToolsTyped("integer"), "Task ID (for action=update)")},
      {"project_id", described(projectToolsTyped("integer"), "Project ID (for action=create)")},
      {"title", described(projectToolsTyped("string"), "Task title (for action=create)")},
      {"description", described(projectToolsTyped("string"), "Task description (for action=create, optional)")},
      {"priority",
       described(oneOf({"low", "medium", "high", "urgent"}), "Priority (for action=create, default medium)")},
      {"status",
       described(oneOf({"open", "in_progress", "done", "cancelled"}), "New status (for action=update)")},
      {"assign_to_me", described(projectToolsTyped("boolean"), "If true on create, assign the new task to yourself")},
      {"status_filter",
       described(projectToolsTyped("string"),
                 "For action=list, comma-separated statuses to include (default 'open,in_progress')")}};
  return ToolDefinition{
      "project_tasks",
      "Manage project tasks — list your assigned tasks, create new tasks, or update task status. Use "
      "action='list' to see your tasks, action='create' with project_id+title to add one, action='update' "
      "with task_id+status to change a task's state.",
      json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"action"}}}};
}

Result<std::string> executeProjectRepos(const Context& ctx, std::string_view raw) {
  const json args = TRY(argsObject(raw));
  // Each pair joins a JSON key to its starting value. They are spelled out as pairs because
  // readAll uses .first as the key and writes into .second.
  std::pair<const char*, std::string> action{"action", ""}, source{"source", ""}, name{"name", ""},
      description{"description", ""}, visibility{"visibility", ""};
  std::pair<const char*, std::int64_t> projectID{"project_id", 0}, repoID{"repo_id", 0};
  // Reads the fields of all actions at once, so a wrong type in repo_id fails even a plain list.
  TRY(readAll(args, action, projectID, repoID, source, name, description, visibility));
  if (!managerConfigured()) return fail("project_repos requires manager_host and gateway_token");
  // Letter case and outer spaces do not matter: " Clone_URL " selects clone_url. The error at the
  // end quotes the action as it was given.
  std::string op = lowerTrimmed(action.second);
  if (op.empty()) op = "list";
  if (op == "create")
    return reposCreate(ctx, name.second, description.second, visibility.second, projectID.second);
  if (op == "clone_url") return reposCloneURL(ctx, repoID.second, source.second);
  if (op == "list") return reposList(ctx, projectID.second);
  return failf("unknown action {} (must be list, clone_url, or create)", quote(action.second));
}

Result<std::string> executeProjectTasks(const Context& ctx, std::string_view raw) {
  const json args = TRY(argsObject(raw));
  std::pair<const char*, std::string> action{"action", ""}, title{"title", ""},
      description{"description", ""}, priority{"priority", ""}, status{"status", ""},
      filter{"status_filter", ""};
  std::pair<const char*, std::int64_t> taskID{"task_id", 0}, projectID{"project_id", 0};
  std::pair<const char*, bool> assign{"assign_to_me", false};
  TRY(readAll(args, action, taskID, projectID, title, description, priority, status, assign, filter));
  if (!managerConfigured()) return fail("project_tasks tool requires manager_host and gateway_token");
  const std::string op = lowerTrimmed(action.second);
  if (op == "list") return projectTasksList(ctx, filter.second);
  if (op == "create") {
    // Zero stands for an omitted id. Only the id and the title are checked; the other fields may
    // be empty.
    if (projectID.second == 0 || trimSpace(title.second).empty())
      return fail("project_id and title are required for create");
    return projectTasksCreate(ctx, projectID.second, title.second, description.second, priority.second,
                              assign.second);
  }
  if (op == "update") {
    if (taskID.second == 0) return fail("task_id is required for update");
    // The description is passed on as well, so an update can change it with or without a status.
    return projectTasksUpdate(ctx, taskID.second, status.second, description.second);
  }
  return failf("unknown action {} (must be list, create, or update)", quote(action.second));
}

// This function and the two below can be called directly, and then the argument and settings
// checks of executeProjectTasks do not run. A failed request is returned as its error.
Result<std::string> projectTasksList(const Context& ctx, std::string_view statusFilter) {
  std::string path = "/api/agent/tasks";
  // Without a filter the parameter is left out rather than sent empty, so the manager picks the
  // statuses.
  if (!statusFilter.empty()) path += "?status=" + queryEscape(statusFilter);
  const std::string body = TRY(managerGet(ctx, managerURL(path)));
  auto list = parseJSON(body);
  if (!list || !(list->is_array() || list->is_null())) return body;
  std::vector<Task> tasks;
  if (list->is_array()) {
    for (const json& item : *list) {
      auto t = taskFromJSON(item);
      // One item that does not decode gives up the whole formatted list, tasks already read
      // included, and the model gets the raw JSON, so no task goes missing silently.
      if (!t) return body;
      tasks.push_back(std::move(*t));
    }
  }
  if (tasks.empty()) return std::string("No tasks assigned.");
  std::string out = fmt::format("You have {} task(s):\n\n", tasks.size());
  for (const Task& t : tasks) {
    out += fmt::format("#{} [{}/{}] {} — project {}\n", t.id, t.priority, t.status, t.title, t.projectID);
    if (t.description.empty()) continue;
    // The cut counts bytes, not characters. A description of exactly 200 bytes is shown whole; one
    // of 250 ASCII bytes shows the first 200 and an ellipsis. The view points into t, which stays
    // alive in tasks.
    const std::string_view cut = cutAtCharacter(t.description, kDescriptionCut);
    out += "    " + std::string(cut) + (cut.size() < t.description.size() ? "…" : "") + "\n";
  }
  return out;
}

Result<std::string> projectTasksCreate(const Context& ctx, std::int64_t projectID, std::string_view title,
                                       std::string_view description, std::string_view priority,
                                       bool assignToMe) {
  const json request{{"project_id", projectID},
                     {"title", title},
                     {"description", description},
                     {"priority", priority.empty() ? std::string_view("medium") : priority},
                     {"assign_to_me", assignToMe}};
  const std::string body = TRY(managerPost(ctx, managerURL("/api/agent/tasks"), dumpJSON(request)));
  auto reply = parseJSON(body);
  // The POST has already succeeded at this point, so an unexpected reply is returned as text and
  // not as an error, which could lead the caller to create the task a second time.
  if (!reply) return body;
  auto t = taskFromJSON(*reply);
  if (!t) return body;
  return fmt::format("Created task #{} in project {}: {}", t->id, t->projectID, t->title);
}

Result<std::string> projectTasksUpdate(const Context& ctx, std::int64_t taskID, std::string_view status,
                                       std::string_view description) {
  // An empty value means "leave as it is" and its key is not sent, so a description cannot be
  // cleared this way. With status "done" and no description the body is {"status":"done"}; with
  // neither, the call fails before a request is made.
  json request = json::object();
  if (!status.empty()) request["status"] = status;
  if (!description.empty()) request["description"] = description;
  if (request.empty()) return fail("nothing to update — provide status or description");
  const std::string body =
      TRY(managerPatch(ctx, managerURL(fmt::format("/api/agent/tasks/{}", taskID)), dumpJSON(request)));
  auto reply = parseJSON(body);
  if (!reply) return body;
  auto t = taskFromJSON(*reply);
  if (!t) return body;
  return fmt::format("Task #{} updated — status={}", t->id, t->status);
}

}  // namespace kelto
