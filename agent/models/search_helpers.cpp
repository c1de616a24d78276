// Search helpers of catalog entries and the removal of the local search tool for their models.
#include "models/search_helpers.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "models/model_catalog.hpp"

namespace kelto {

namespace {

// Model ids whose drop was logged; it only grows, so parallel turns log once per model.
struct NoticedModels {
  std::mutex mu;
  std::set<std::string, std::less<>> ids;

  // True only for the first caller with a given model. Testing and adding under one lock keeps two
  // parallel turns from both seeing it as new.
  bool insert(std::string_view model) {
    std::lock_guard lk(mu);
    return ids.emplace(model).second;
  }
};

NoticedModels& noticedModels() {
  static auto* n = new NoticedModels();
  return *n;
}

}  // namespace

// Each level is checked before it is read, so a malformed entry gives an empty list and a
// malformed helper is skipped, without an exception. Kinds "Web_Search" and "vision" yield just
// "Web_Search".
std::vector<std::string> searchHelperKinds(const nlohmann::json& entry) {
  std::vector<std::string> kinds;
  if (!entry.is_object()) return kinds;
  auto helpers = entry.find("plimbo_helpers");
  if (helpers == entry.end() || !helpers->is_object()) return kinds;
  auto models = helpers->find("models");
  if (models == helpers->end() || !models->is_array()) return kinds;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto kind = m.find("kind");
    if (kind == m.end() || !kind->is_string()) continue;
    const std::string& k = kind->get_ref<const std::string&>();
    if (toLowerASCII(k).find("search") != std::string::npos) kinds.push_back(k);
  }
  return kinds;
}

bool modelHasSearchHelper(std::string_view model) {
  if (model.empty()) return false;
  auto entry = catalogEntry(model);
  return entry && !searchHelperKinds(*entry).empty();
}

std::vector<ToolDefinition> dropLocalSearchForHelperModel(std::string_view model, bool compatible,
                                                          const std::vector<ToolDefinition>& tools) {
  auto isSearch = [](const ToolDefinition& t) { return t.name == "web_search"; };
  // The catalog is asked last because that read may wait; the flag and the tool list settle many
  // calls without it.
  if (!compatible || std::none_of(tools.begin(), tools.end(), isSearch) || !modelHasSearchHelper(model)) {
    return tools;
  }
  std::vector<ToolDefinition> kept;
  kept.reserve(tools.size());
  std::copy_if(tools.begin(), tools.end(), std::back_inserter(kept),
               [&](const auto& t) { return !isSearch(t); });
  // This result governs only the log line; the tool is left out on every call, logged or not.
  if (noticedModels().insert(model)) {
    KLOG(
        "[web_search] {}: plimbo searches the web for this model (helper) — the local web_search tool is not "
        "offered to it",
        model);
  }
  return kept;
}

}  // namespace kelto
