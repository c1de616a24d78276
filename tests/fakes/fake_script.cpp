// JSON scripts for the fake server: generic answers, routes, and the dialects' additions.
#include "fakes/fake_script.hpp"

#include "base/json.hpp"
#include "base/text.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/context_limit.hpp"
#include "fakes/google_dialect.hpp"
#include "fakes/merrowel_dialect.hpp"
#include "fakes/openai_dialect.hpp"
#include "fakes/soak_model.hpp"
#include "fakes/speech_dialect.hpp"

namespace kelto::testing {

namespace {

using nlohmann::json;

// Turns a JSON script into routes on a FakeModelServer. ScriptLoader holds two tables, answer
// kinds and sections, which the dialects fill through their register functions. load() walks the
// top-level members, handles "routes" itself and passes other members to the section of that name.
// Each scripted response goes through answer(), which lets a dialect's kind build the base and
// then lays the generic keys over it with applyGeneric(). Errors travel up as Result or Status
// values, gaining the route or key as context on the way.
Result<std::chrono::milliseconds> millis(const json& spec, std::string_view key) {
  int64_t ms = 0;
  if (auto s = readField(spec, key, ms); !s) return fail(s.error());
  if (ms < 0) return failf("{} must not be negative", key);
  return std::chrono::milliseconds(ms);
}

// Applies the generic keys of an answer object on top of `r`.
Status applyGeneric(const json& spec, ScriptedResponse& r) {
  TRY(readField(spec, "status", r.status));
  if (auto it = spec.find("headers"); it != spec.end()) {
    if (!it->is_object()) return fail("headers must be an object");
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return failf("header {} must be a string", k);
      r.header(k, v.get<std::string>());
    }
  }
  // A string is sent as it stands and any other JSON value is serialized, so {"a": 1} becomes its
  // JSON text. Either way it replaces the body the dialect built.
  if (auto it = spec.find("body"); it != spec.end()) {
    r.body = it->is_string() ? it->get<std::string>() : dumpJSON(*it);
  }
  if (auto it = spec.find("chunks"); it != spec.end()) {
    if (!it->is_array()) return fail("chunks must be a list");
    // Chunks are appended to those the dialect already made, so a script can add a tail to a
    // dialect's stream. A plain string is a chunk that keeps the default delay.
    for (const auto& c : *it) {
      BodyChunk chunk;
      if (c.is_string()) {
        chunk.data = c.get<std::string>();
      } else {
        chunk.delay = TRY(millis(c, "delay_ms"));
        TRY(readField(c, "data", chunk.data));
      }
      r.chunks.push_back(std::move(chunk));
    }
  }
  if (auto it = spec.find("stall"); it != spec.end()) {
    // Starting from the dialect's stall, if it set one, lets a script change one field and keep
    // the others.
    Stall stall = r.stall.value_or(Stall{});
    TRY(readField(*it, "keep_alive", stall.keepAlive));
    // millis() gives a value or an error, so without the contains check an absent key could not
    // leave the earlier interval alone.
    if (it->contains("every_ms")) stall.every = TRY(millis(*it, "every_ms"));
    if (it->contains("for_ms")) stall.duration = TRY(millis(*it, "for_ms"));
    r.stall = std::move(stall);
  }
  if (spec.contains("head_delay_ms")) r.headDelay = TRY(millis(spec, "head_delay_ms"));
  TRY(readField(spec, "hold_head", r.holdHead));
  if (spec.contains("drop_after_bytes")) {
    int64_t n = 0;
    TRY(readField(spec, "drop_after_bytes", n));
    // Checked before the cast, because -1 would turn into a huge size_t.
    if (n < 0) return fail("drop_after_bytes must not be negative");
    r.dropAfterBytes = static_cast<size_t>(n);
  }
  TRY(readField(spec, "close_without_answer", r.closeWithoutAnswer));
  return {};
}

}  // namespace

void ScriptLoader::addAnswerKind(std::string key, AnswerKind kind) {
  kinds_[std::move(key)] = std::move(kind);
}

void ScriptLoader::addSection(std::string key, Section section) {
  sections_[std::move(key)] = std::move(section);
}

Result<ScriptedResponse> ScriptLoader::answer(const json& spec) const {
  if (!spec.is_object()) return fail("an answer must be an object");
  ScriptedResponse r;
  // At most one kind builds the base: the map is sorted, so with two dialect keys in a spec the
  // alphabetically first wins, whatever their order in the script.
  for (const auto& [key, kind] : kinds_) {
    if (auto it = spec.find(key); it != spec.end()) {
      r = TRY_CTX(kind(*it), key);
      break;
    }
  }
  TRY(applyGeneric(spec, r));
  return r;
}

Result<std::vector<ScriptedResponse>> ScriptLoader::answers(const json& specs) const {
  std::vector<ScriptedResponse> out;
  for (const auto& spec : specs) out.push_back(TRY(answer(spec)));
  return out;
}

// Routes are set up as they are read, so when a later member fails, the ones before it are already
// on the server.
Status ScriptLoader::load(const json& script, FakeModelServer& server) const {
  if (!script.is_object()) return fail("a script must be a JSON object");
  for (const auto& [key, value] : script.items()) {
    if (key == "routes") {
      if (!value.is_array()) return fail("routes must be a list");
      for (const auto& route : value) {
        std::string method = "*";
        std::string path;
        TRY(readField(route, "method", method));
        TRY(readField(route, "path", path));
        if (path.empty()) return fail("a route needs a path");
        const std::string where = fmt::format("route {} {}", method, path);
        auto choose = route.find("choose");
        auto responses = route.find("responses");
        // An empty or non-list "responses" counts as not given. That is an error for a plain
        // route, while a route with "choose" then answers 404 when no choice matches.
        const bool listed = responses != route.end() && responses->is_array() && !responses->empty();
        if (!listed && choose == route.end()) return failf("{} needs a list of responses", where);
        Responder otherwise = listed ? sequence(TRY_CTX(answers(*responses), where))
                                     : Responder([](const RecordedRequest&) {
                                         return jsonAnswer(404, {{"error", "no scripted answer"}});
                                       });
        if (choose == route.end()) {
          server.route(method, path, std::move(otherwise));
          continue;
        }
        // [{"last_user_holds": text, "stream": bool, "responses": [...]}]
        if (!choose->is_array()) return failf("{}: choose must be a list", where);
        std::vector<openai::RequestChoice> choices;
        for (const auto& c : *choose) {
          openai::RequestChoice choice;
          TRY(readField(c, "last_user_holds", choice.lastUserHolds));
          // Set only when the key is present, so a choice without it keeps the default and an
          // explicit false is still passed on.
          if (c.contains("stream")) {
            bool stream = false;
            TRY(readField(c, "stream", stream));
            choice.stream = stream;
          }
          auto own = c.find("responses");
          if (own == c.end() || !own->is_array() || own->empty())
            return failf("{}: a choice needs a list of responses", where);
          choice.answer = sequence(TRY_CTX(answers(*own), where));
          choices.push_back(std::move(choice));
        }
        // The choices are tried first and the route's own responses serve the rest.
        server.route(method, path, openai::chooseByRequest(std::move(choices), std::move(otherwise)));
      }
    } else if (auto it = sections_.find(key); it != sections_.end()) {
      TRY_CTX(it->second(value, server), key);
    } else if (key != "listen") {  // the tool's own member
      return failf("unknown script member {}", quote(key));
    }
  }
  return {};
}

// The order of registration matters only if two dialects use the same key, where the later one
// replaces the earlier.
ScriptLoader standardScriptLoader() {
  ScriptLoader loader;
  anthropic::registerScript(loader);
  openai::registerScript(loader);
  registerContextLimitScript(loader);
  soak::registerScript(loader);
  google::registerScript(loader);
  merrowel::registerScript(loader);
  speech::registerScript(loader);
  return loader;
}

}  // namespace kelto::testing
