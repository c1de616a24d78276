// Session templates: a launch of a 32-field template through prepareTemplateDefinition beside the
// same four inserts and request-id lookup run bare in one transaction; and the soul of a
// conversation with a saved prompt beside one settings read.
//
//   templates_bench [folder]
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench_agent_db.hpp"
#include "base/crypto.hpp"
#include "core/store.hpp"
#include "projects/prompts.hpp"
#include "projects/template_launch.hpp"
#include "session/session_prefs.hpp"

namespace kelto {
namespace {

constexpr const char* kProgram = "templates_bench";

int run(int argc, char** argv) {
  const std::string path = bench::openAgentDB(kProgram, argc > 1 ? argv[1] : "/tmp", "templates-bench");
  Config c = *config();
  c.anthropicModel = "bench-model";
  c.systemPrompt = "Default soul.";
  publishConfig(c);
  setSessionPrefsHooks({.projectExists = {},
                        .promptExists = [](std::string_view id) { return getPrompt(id).has_value(); },
                        .suggestionsEnabled = {},
                        .cancelFollowupSuggestion = {}});

  SessionTemplate t;
  t.name = "Bench";
  t.systemPrompt = "Work on {{f0}} and {{f31}}.";
  t.skill = "Do the task for {{f1}}.";
  TemplateValues values;
  for (int i = 0; i < 32; ++i) {
    const std::string key = fmt::format("f{}", i);
    t.fields.push_back({.key = key, .label = fmt::format("Field {}", i), .type = "text", .required = true});
    values[key] = fmt::format("value number {}", i);
  }
  auto saved = saveSessionTemplate(t);
  if (!saved) bench::die(kProgram, saved.error().text());

  const int n = 400;
  const double launch = bench::medianUs(n, [&] {
    auto r = prepareTemplateDefinition(saved->id, uuidV4(), values);
    if (!r) bench::die(kProgram, r.error().text());
  });
  const std::string body(2000, 'p'), snapshot(6000, 's'), message(4000, 'm');
  auto db = agentDB();
  const double bare = bench::medianUs(n, [&] {
    const Context ctx = Context::background();
    const std::string request = uuidV4(), key = "webui:tpl_" + uuidV4(), prompt = "tp_" + uuidV4();
    std::string found;
    (void)db->queryRow(ctx, "SELECT session_key FROM session_template_runs WHERE request_id=?", dbArgs(request), found);
    auto tx = db->begin(ctx);
    if (!tx) bench::die(kProgram, tx.error().text());
    auto ok = tx->exec(ctx, "INSERT INTO custom_prompts(id,name,body,created_at,updated_at) VALUES(?,?,?,?,?)",
                       dbArgs(prompt, "Template: Bench", body, "t", "t")) &&
              tx->exec(ctx, "INSERT INTO session_meta(session_key,archived,title,title_src,model,prompt_id) "
                            "VALUES(?,0,'Bench',0,'bench-model',?)",
                       dbArgs(key, prompt)) &&
              tx->exec(ctx, "INSERT INTO session_template_runs(request_id,session_key,template_id,prompt_id,snapshot,"
                            "values_json,initial_message,created_at) VALUES(?,?,'tpl',?,?,'{}',?,'t')",
                       dbArgs(request, key, prompt, snapshot, message)) &&
              tx->exec(ctx, "INSERT INTO session_template_locks(session_key,policy) VALUES(?,'{}')", dbArgs(key));
    if (!ok || !tx->commit()) bench::die(kProgram, "bare inserts");
  });
  std::printf("launch of a 32-field template: %.1f us; bare inserts: %.1f us (%.2fx)\n", launch, bare, launch / bare);

  auto prompt = savePrompt("", "Bench", "A saved soul.");
  if (!prompt) bench::die(kProgram, prompt.error().text());
  (void)db->exec(Context::background(), "INSERT INTO session_meta(session_key, prompt_id) VALUES('webui:soul', ?)",
                 dbArgs(prompt->id));
  if (effectiveSoul("webui:soul") != "A saved soul.") bench::die(kProgram, "soul");
  const double soul = bench::medianUs(20'000, [] { (void)effectiveSoul("webui:soul"); });
  const double setting = bench::medianUs(20'000, [] { (void)getSetting(Context::background(), "system_prompt"); });
  std::printf("effectiveSoul: %.2f us; getSetting: %.2f us (+%.2f us)\n", soul, setting, soul - setting);
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
