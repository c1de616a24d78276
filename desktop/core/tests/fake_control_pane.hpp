// A pane for the control routes without a display: tabs that answer at once and record the
// scripts they were given.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/control_pane.hpp"
#include "desktop/core/page_scripts.hpp"

namespace keltomac::testing {

using nlohmann::json;

// Answers every call from memory, so a route under test runs to its end inside one call: callbacks
// are invoked before the method that took them returns. FakePane owns the FakeTabs and finds them
// by id. A test sets fields such as nextResult, block or activity beforehand and reads the
// recorded fields afterwards. The pane's cursorApproach writes into the same scripts list that
// evaluate fills, so the order of pointer moves and page scripts can be checked together.
struct FakeTab : ControlTab {
  std::string tabID;
  std::optional<TabOwner> tabOwner;
  std::string address = "about:blank";
  std::optional<json> block;
  std::vector<std::pair<std::string, std::string>> scripts;  // (world, script)
  std::vector<std::string> loads;
  // Not used up by evaluate: the same result answers each script until a test assigns another.
  ScriptResult nextResult{std::nullopt, R"({"ok":true})", true, std::nullopt};
  std::optional<double> shotWidth;
  bool shotJPEG = false;
  int inFlight = 0;
  int ended = 0;
  json activity;  // handed out once

  std::string id() const override { return tabID; }
  std::optional<TabOwner> owner() const override { return tabOwner; }
  void setOwner(TabOwner o) override { tabOwner = std::move(o); }
  std::string url() const override { return address; }
  std::string title() const override { return "Form"; }
  std::optional<json> certificateBlock() const override { return block; }
  json addingMetadata(json answer) const override {
    answer["downloads"] = json::array();
    return answer;
  }
  void navigate(const std::string& url, double, std::function<void(bool)> done) override {
    loads.push_back(url);
    address = url;
    done(true);
  }
  void currentTitle(std::function<void(std::string)> done) override { done("Form"); }
  void settle(double, double, std::function<void()> done) override { done(); }
  void evaluate(const std::string& script, std::string_view world,
                std::function<void(ScriptResult)> done) override {
    scripts.emplace_back(std::string(world), script);
    done(nextResult);
  }
  void goBack() override {}
  void snapshot(std::optional<double> width, bool jpeg, std::function<void(Snapshot)> done) override {
    shotWidth = width;
    shotJPEG = jpeg;
    // Without a width the shot reports 1024 by 600; a given width changes only the first number.
    done({"\x89PNG", static_cast<int>(width.value_or(1024)), 600, ""});
  }
  void beginAction() override { ++inFlight; }
  // The count stops at zero, so a begin followed by two ends leaves inFlight at 0; ended is then 2
  // and still shows the extra call.
  void endAction() override {
    inFlight = std::max(0, inFlight - 1);
    ++ended;
  }
  // Leaves a null json behind, so a second call returns null until a test fills activity again.
  json takeUserActivity(const std::string&) override { return std::exchange(activity, json()); }
};

struct FakePane : ControlPane {
  std::vector<std::unique_ptr<FakeTab>> tabs;
  std::vector<std::pair<std::string, bool>> touched;
  std::vector<std::optional<std::string>> summaryKeys;
  int next = 0;

  // The tab lives on the heap, so the returned reference stays good while the vector grows, and
  // ends with closeTab for that id.
  FakeTab& add(std::string id, std::optional<TabOwner> owner) {
    tabs.push_back(std::make_unique<FakeTab>());
    tabs.back()->tabID = std::move(id);
    tabs.back()->tabOwner = std::move(owner);
    return *tabs.back();
  }
  ControlTab* tab(const std::string& id) override {
    for (auto& t : tabs) {
      if (t->tabID == id) return t.get();
    }
    return nullptr;
  }
  // Gives kltnew000, then kltnew001; next doesn't go back when a tab is closed, so an id isn't
  // handed out twice.
  ControlTab& createTab(const std::optional<TabOwner>& owner) override {
    return add("kltnew00" + std::to_string(next++), owner);
  }
  void closeTab(const std::string& id) override {
    std::erase_if(tabs, [&](const auto& t) { return t->tabID == id; });
  }
  json sessionSummaries(const std::optional<std::string>& key) override {
    summaryKeys.push_back(key);
    json list = json::array();
    for (auto& t : tabs) list.push_back({{"session_id", t->tabID}});
    return list;
  }
  std::optional<std::string> closedByLimitNote(const std::string& id) override {
    if (id == "kltlimit1") return "tab kltlimit1 was closed by the tab limit";
    return std::nullopt;
  }
  std::optional<std::string> viewedConversation() const override { return "c1"; }
  int agentTabCount() const override { return static_cast<int>(tabs.size()); }
  void agentTouched(ControlTab& tab, bool explicitly) override { touched.emplace_back(tab.id(), explicitly); }
  Presentation present(ControlTab&) override { return {true, false, false}; }
  // The cast relies on the tab being a FakeTab, as those made by add are. The locate script is
  // stored under the world name "cursor", before then() runs.
  void cursorApproach(ControlTab& tab, const json& target, bool typing, std::function<void()> then) override {
    auto& t = static_cast<FakeTab&>(tab);
    t.scripts.emplace_back("cursor", PageScripts::locate(target, typing));
    then();
  }
  bool appActive() const override { return true; }
};

}  // namespace keltomac::testing
