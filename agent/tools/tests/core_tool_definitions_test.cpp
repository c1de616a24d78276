// The catalogue's own tool definitions: group contents and order, schema shape rules, the wire form
// of the schemas that are easy to get wrong, and the exact texts the model reads.
#include "tools/core_tool_definitions.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using nlohmann::json;
using Defs = std::vector<ToolDefinition>;

// Pins down the tool definitions offered to the model. The builders' groups are joined with this
// operator into a shared, a managed and a standalone list, and the tests read names, schemas and
// texts from those lists. No tool is run and no state is kept; toJSON is used to see a schema in
// the form in which it is sent. Names, order and the chosen texts are compared exactly, so an
// intended change to one of them has to be made here as well.
Defs operator+(Defs a, const Defs& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keeps the order and any repeated name; the order test and the uniqueness tests rely on that.
std::vector<std::string> namesOf(const Defs& defs) {
  std::vector<std::string> names;
  for (const ToolDefinition& d : defs) names.push_back(d.name);
  return names;
}

// Two peers, so that the separator between them shows in the descriptions built from this list.
const std::vector<std::string> kPeers = {"ada", "bo"};

// What either mode may offer from these builders; doubly defined names live in only one of them.
Defs sharedDefs() {
  // Builders of a single tool return one definition and not a list, hence the Defs braces around
  // them. Together these make 22 definitions.
  return coreTemplateToolDefinitions() + memoryCompatToolDefinitions() +
         Defs{imageGenerateToolDefinition(),    editFileToolDefinition(),
              browserServiceToolDefinition(),   sendMessageToolDefinition(kPeers),
              assignTaskToolDefinition(kPeers), notifyAdminToolDefinition()} +
         agenticToolDefinitions();
}
Defs managedDefs() {
  // Thirteen definitions; the vault pair and conversation_search have namesakes in the standalone
  // list.
  return Defs{codeSearchToolDefinition()} + managerKnowledgeToolDefinitions() +
         Defs{bucketUploadToolDefinition()} + managerSubagentToolDefinitions() +
         Defs{manageIntegrationsToolDefinition()} + managerVaultToolDefinitions() +
         Defs{sshDeploymentsToolDefinition()};
}
Defs standaloneDefs() {
  // Five definitions, two of which, session_files and vault_deliver, have no namesake in the
  // managed list.
  return Defs{sessionFilesToolDefinition()} + localVaultToolDefinitions() +
         Defs{localConversationSearchToolDefinition()};
}
// The order matters to byName, which stops at the first match.
Defs everyDef() { return sharedDefs() + managedDefs() + standaloneDefs(); }

// For vault_get, vault_save and conversation_search this gives the managed variant when searching
// everyDef. To check a standalone one, search the list of its own builder.
ToolDefinition byName(const Defs& defs, const std::string& name) {
  for (const ToolDefinition& d : defs) {
    if (d.name == name) return d;
  }
  // ADD_FAILURE does not stop the test; the caller goes on with an empty definition.
  ADD_FAILURE() << "no definition named " << name;
  return {};
}

// The schema as the model clients put it on the wire.
std::string wireSchema(const ToolDefinition& def) {
  // A model name and one tool are enough, as nothing but the tools part of the result is read.
  AnthropicRequest request{.model = "m"};
  request.tools.push_back(def);
  auto j = toJSON(request);
  EXPECT_TRUE(j.has_value());
  // EXPECT_TRUE does not leave the function, so this return keeps a failed result from being
  // dereferenced.
  if (!j) return {};
  return (*j)["tools"][0]["input_schema"].dump();
}

TEST(CoreToolDefinitionsTest, GroupsHoldTheirToolsInCatalogueOrder) {
  using Names = std::vector<std::string>;
  // Comparing whole vectors checks content and order at once, so a tool moved within its group
  // fails too.
  const struct {
    const char* group;
    Defs defs;
    Names want;
  } cases[] = {
      {"core template",
       coreTemplateToolDefinitions(),
       {"list_models", "show_image", "switch_model", "execution_history", "shell", "file_read", "file_write",
        "file_list", "web_search", "web_fetch"}},
      {"memory", memoryCompatToolDefinitions(), {"memory_save", "memory_read"}},
      {"manager knowledge",
       managerKnowledgeToolDefinitions(),
       {"knowledge_search", "conversation_search", "knowledge_get", "knowledge_save"}},
      {"manager subagents",
       managerSubagentToolDefinitions(),
       {"spawn_subagent", "check_subagent", "list_subagents"}},
      {"manager vault", managerVaultToolDefinitions(), {"vault_get", "vault_save"}},
      {"local vault", localVaultToolDefinitions(), {"vault_deliver", "vault_get", "vault_save"}},
      {"agentic", agenticToolDefinitions(), {"grep", "glob", "multi_edit", "file_read_lines"}},
      {"single records",
       Defs{codeSearchToolDefinition(), imageGenerateToolDefinition(), editFileToolDefinition(),
            browserServiceToolDefinition(), sendMessageToolDefinition(kPeers),
            assignTaskToolDefinition(kPeers), bucketUploadToolDefinition(),
            manageIntegrationsToolDefinition(), sshDeploymentsToolDefinition(), notifyAdminToolDefinition(),
            sessionFilesToolDefinition(), localConversationSearchToolDefinition()},
       {"code_search", "image_generate", "edit_file", "browser", "send_message", "assign_task",
        "bucket_upload", "manage_integrations", "ssh_deployments", "notify_admin", "session_files",
        "conversation_search"}},
  };
  for (const auto& c : cases) EXPECT_EQ(namesOf(c.defs), c.want) << c.group;
  // 22 shared, 13 managed and 5 standalone definitions make 40, with the three doubled names
  // counted twice. Adding a tool to any group changes this number.
  EXPECT_EQ(everyDef().size(), 40u);
}

TEST(CoreToolDefinitionsTest, NamesAreUniqueWithinEachMode) {
  // A set drops repeats, so equal sizes mean that no name occurs twice. The modes are checked one
  // by one because a managed and a standalone tool may share a name.
  for (const Defs& mode : {sharedDefs() + managedDefs(), sharedDefs() + standaloneDefs()}) {
    const std::vector<std::string> names = namesOf(mode);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  }
  // Across both modes only the three variants share a name.
  std::multiset<std::string> all;
  // A multiset keeps repeats, so count gives 2 for a name defined in both modes.
  for (const std::string& n : namesOf(everyDef())) all.insert(n);
  std::set<std::string> doubled;
  for (const std::string& n : all) {
    // The loop meets a doubled name twice; the set takes it once.
    if (all.count(n) > 1) doubled.insert(n);
  }
  EXPECT_EQ(doubled, (std::set<std::string>{"conversation_search", "vault_get", "vault_save"}));
}

TEST(CoreToolDefinitionsTest, EverySchemaFollowsTheShapeRules) {
  // Tools whose schema refuses unknown parameters. The comparison below works both ways, so a tool
  // that gains or loses additionalProperties has to be entered or removed here.
  const std::set<std::string> closed = {"switch_model", "session_files", "vault_deliver"};
  for (const ToolDefinition& def : everyDef()) {
    SCOPED_TRACE(def.name);
    EXPECT_FALSE(def.description.empty());
    const json& s = def.inputSchema;
    EXPECT_EQ(s.value("type", ""), "object");
    // An ASSERT, since the lines below look into properties. A failure here ends the whole test
    // and leaves the later definitions unchecked.
    ASSERT_TRUE(s.contains("properties") && s["properties"].is_object());
    EXPECT_EQ(s.contains("additionalProperties"), closed.contains(def.name));
    if (s.contains("additionalProperties")) {
      EXPECT_EQ(s["additionalProperties"], false);
    }
    // `required` is either left out or names real parameters; only list_subagents keeps an empty one.
    if (s.contains("required")) {
      // Works both ways: an empty list fails for any other tool, and a filled one fails for
      // list_subagents. That list_subagents has the key at all is pinned by the wire test.
      EXPECT_EQ(s["required"].empty(), def.name == "list_subagents");
      // A name without a matching property would demand a parameter that the schema does not
      // describe.
      for (const json& r : s["required"]) EXPECT_TRUE(s["properties"].contains(r.get<std::string>())) << r;
    }
  }
}

TEST(CoreToolDefinitionsTest, WireFormOfTheTrickySchemas) {
  // Kept apart because switch_model and spawn_subagent are both expected to carry this text.
  const std::string modelText =
      "Optional exact model ID, favorite number 1–9, or default (see list_models). Omitted/empty inherits "
      "the "
      "parent model. A different model requires the user to enable autonomous model selection in this "
      "project. Provider credentials and template model/thinking locks remain unchanged.";
  // The model may be a string or a whole number from 1 to 9, which takes anyOf where a single type
  // would not do.
  const std::string modelParam =
      R"({"anyOf":[{"type":"string"},{"maximum":9,"minimum":1,"type":"integer"}],"description":")" +
      modelText + R"("})";
  const Defs defs = everyDef();
  // The wanted strings have their object keys in alphabetical order because nlohmann::json stores
  // them sorted; arrays such as required and enum keep the order given. A tool without parameters
  // must show {} for properties, not null, which is how a default-made json value would print.
  const struct {
    const char* name;
    std::string want;
  } cases[] = {
      {"switch_model", R"({"additionalProperties":false,"properties":{"model":)" + modelParam +
                           R"(},"required":["model"],"type":"object"})"},
      {"memory_read", R"({"properties":{},"type":"object"})"},
      {"ssh_deployments", R"({"properties":{},"type":"object"})"},
      {"execution_history",
       R"({"properties":{"before_id":{"type":"integer"},"limit":{"type":"integer"}},"type":"object"})"},
      {"list_models",
       R"({"properties":{"limit":{"description":"Models per page, default 100","maximum":200,"minimum":1,"type":"integer"},)"
       R"("offset":{"description":"Start offset; use next_offset for more models","minimum":0,"type":"integer"},)"
       R"("query":{"description":"Optional model ID substring","type":"string"}},"type":"object"})"},
      {"list_subagents",
       R"({"properties":{"status":{"description":"Filter: open (default) or all.","type":"string"}},"required":[],"type":"object"})"},
      {"notify_admin",
       R"({"properties":{"body":{"maxLength":2000,"type":"string"},)"
       R"("dedupe_key":{"description":"Optional stable key to prevent duplicating the same notice when retrying","maxLength":128,"type":"string"},)"
       R"("severity":{"enum":["note","warning","critical"],"type":"string"},"subject":{"maxLength":240,"type":"string"}},)"
       R"("required":["subject","severity"],"type":"object"})"},
      {"vault_deliver",
       R"({"additionalProperties":false,"properties":{"name":{"description":"Exact Vault item name; not the secret value.","type":"string"},)"
       R"("title":{"description":"Non-secret label, e.g. New database password (1-120 characters).","type":"string"}},)"
       R"("required":["name","title"],"type":"object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(wireSchema(byName(defs, c.name)), c.want) << c.name;

  // The manager's spawn_subagent offers the same model choice, but as an optional parameter.
  const json spawn = byName(managerSubagentToolDefinitions(), "spawn_subagent").inputSchema;
  EXPECT_EQ(spawn["properties"]["model"].dump(), modelParam);
  // The model is not in the list, and that is what makes it optional. nlohmann::json turns a list
  // of two plain strings into an array; it makes an object only from a list of pairs.
  EXPECT_EQ(spawn["required"], json({"title", "instruction"}));
}

TEST(CoreToolDefinitionsTest, TextsAreWordForWord) {
  const Defs defs = everyDef();
  // A sample of the descriptions, among them one put together at run time: send_message names the
  // two entries of kPeers as "ada, bo".
  const struct {
    const char* name;
    std::string want;
  } descriptions[] = {
      {"file_write", "Write content to a file. Creates parent directories if needed."},
      {"memory_save",
       "DEPRECATED: prefer memory_write (which can target MEMORY.md or memory/YYYY-MM-DD.md). Save text to "
       "MEMORY.md only."},
      {"image_generate",
       "Generate an image from a text description using DALL-E 3. Returns a URL to the generated image."},
      {"list_subagents",
       R"(List your subagent tasks. Default returns only OPEN tasks (pending or running). Pass status="all" to include completed/failed/cancelled.)"},
      {"glob",
       R"(List files whose path matches a glob pattern. Returns up to 200 paths, newest-first. Use for "find all X files" or "show me every test file under Y" — far cheaper than `shell find`.)"},
      {"send_message",
       "Send a message to another agent. Allowed peers: ada, bo. The peer's reply is returned "
       "synchronously."},
  };
  for (const auto& c : descriptions) EXPECT_EQ(byName(defs, c.name).description, c.want) << c.name;

  EXPECT_EQ(
      assignTaskToolDefinition({"bo"}).description,
      "Assign a task to another agent (it will own the task and report back when done). Allowed peers: bo.");
  // Just the beginning is pinned, so the rest of the text can change without touching this test.
  EXPECT_TRUE(bucketUploadToolDefinition().description.starts_with(
      "Upload a file to the shared bucket and return a URL the user can click. Use this any time you produce "
      "a "
      "report, log, screenshot, html, csv, etc. that the user might want to download."));

  // Parameter texts with escapes: the examples keep doubled backslashes, the last sentence a single one.
  EXPECT_EQ(
      byName(defs, "grep").inputSchema["properties"]["pattern"]["description"],
      R"~(Go regex (RE2) to match. Examples: "func handleClaude\\b", "TODO\\(.*\\)". Anchor with \b for whole-word matches.)~");
  // The shape test looks at the top level alone, so the schema of one entry in the edits array is
  // checked here.
  const json edits = byName(defs, "multi_edit").inputSchema["properties"]["edits"];
  EXPECT_EQ(edits["type"], "array");
  EXPECT_EQ(edits["items"]["required"], json({"old_text", "new_text"}));
  EXPECT_EQ(edits["items"]["properties"]["old_text"]["description"], "Exact text to find (must be unique).");
}

}  // namespace
}  // namespace kelto
