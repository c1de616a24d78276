// The session-template library: the listing GET of 500 local templates through the route beside
// listSessionTemplates alone, and decodePlimboTemplates of a 2 MiB library answer beside a bare
// JSON parse of the same bytes.
//
//   template_library_bench [folder] [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/memory_writer.hpp"
#include "bench_agent_db.hpp"
#include "projects/plimbo_templates.hpp"
#include "projects/session_templates.hpp"
#include "webui/session_templates_api.hpp"

namespace kelto {
namespace {

// Both parts time a full path beside its cheapest core: the route beside the list call it is
// compared with, and the decoder beside a plain parse. The first part needs the agent database and
// reads back 500 saved templates; the second builds its input in memory from the same sample()
// entries. Failures inside a timed lambda end the run, so no figure comes from a failed call.
constexpr const char* kProgram = "template_library_bench";

// Only the name depends on i, so entries are nearly equal in size. The {{site}} placeholder in the
// skill matches the key of the required field.
SessionTemplate sample(int i) {
  SessionTemplate t;
  t.name = fmt::format("Template {}", i);
  t.description = std::string(200, 'd');
  t.skill = "Review {{site}} and report. " + std::string(1500, 's');
  t.fields = {{.key = "site", .label = "Site", .type = "url", .required = true, .help = "The address"},
              {.key = "notes", .label = "Notes", .type = "textarea"}};
  return t;
}

int run(int argc, char** argv) {
  const std::string path = bench::openAgentDB(kProgram, argc > 1 ? argv[1] : "/tmp", "template-library-bench");
  Config c = *config();
  c.anthropicModel = "bench-model";
  c.permissionGate = false;
  publishConfig(c);
  for (int i = 0; i < 500; ++i) {
    if (auto saved = saveSessionTemplate(sample(i)); !saved) bench::die(kProgram, saved.error().text());
  }

  // Text that is not a number makes atoi return 0, which is raised to one round.
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  const double bare = bench::medianUs(n, [] {
    auto list = listSessionTemplates();
    // The exact count holds only if the database began without templates and every save above
    // added one.
    if (!list || list->size() != 500) bench::die(kProgram, "list");
  });
  const double route = bench::medianUs(n, [] {
    // The writer and the request are built anew in each round, so their cost is part of the
    // route's figure.
    http::MemoryResponseWriter w;
    http::Request r = http::inProcessRequest("GET", "/ui/api/session-templates");
    uiHandleSessionTemplates(w, r);
    if (w.statusOr200() != 200) bench::die(kProgram, w.body());
  });
  std::printf("listing of 500 templates: route %.0f us; listSessionTemplates %.0f us (%.2fx)\n", route, bare,
              route / bare);
  // When stdout is not a terminal, stdio would hold this line back; flushing shows it before the
  // second part starts.
  std::fflush(stdout);

  // Distinct entries up to 2 MiB, so that every one is decoded, validated and hashed.
  const std::string head = R"({"format":"kelto.session-templates","version":1,"templates":[)";
  std::string entries;
  for (int i = 0; i < 1000; ++i) {
    nlohmann::json e = nlohmann::json::parse(encodeSessionTemplate(sample(i)));
    e["id"] = fmt::format("remote-{}", i);
    const std::string one = (i > 0 ? "," : "") + dumpJSON(e);
    // The 2 stands for the closing "]}", and one already includes its comma, so the body never
    // passes 2,097,152 bytes. The loop ends at this limit or after 1000 entries, whichever comes
    // first.
    if (head.size() + entries.size() + one.size() + 2 > (2u << 20)) break;
    entries += one;
  }
  const std::string body = head + entries + "]}";
  const std::string tag = plimboTemplateTag("bench-key");
  size_t count = 0;
  // A sixth of the rounds, but at least three: 200 gives 33, and 6 gives 3.
  const int m = std::max(3, n / 6);
  const double decode = bench::medianUs(m, [&] {
    auto list = decodePlimboTemplates(body, tag);
    if (!list) bench::die(kProgram, list.error().text());
    count = list->size();
  });
  const double parse = bench::medianUs(m, [&] {
    auto j = parseJSON(body);
    if (!j) bench::die(kProgram, j.error().text());
  });
  std::printf("decodePlimboTemplates of %zu bytes (%zu templates): %.0f us; parseJSON %.0f us (%.2fx)\n", body.size(),
              count, decode, parse, decode / parse);
  bench::closeAgentDB(path);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
