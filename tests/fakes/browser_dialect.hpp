// A browser service as the fake server speaks it: canned tabs with owners, the active tab and the
// user's own actions, "no such session" and "another conversation" answers, and screenshots.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::browser {

struct Tab {
  std::string id{};
  std::string owner{};  // conversation key; "" for a tab the user opened
  std::string url{};
  std::string title{};
  bool active = false;
  // The user's own actions: listed by /sessions, and sent once with the tab's next command answer.
  nlohmann::json userActivity = nlohmann::json::array();
  double scrollY = 0;
  double height = 0;     // 0: the page does not scroll
  double viewport = 800;
};

class FakeBrowser {
 public:
  // Scripts every route of the browser service on server; /health answers with kind.
  explicit FakeBrowser(FakeModelServer& server, std::string kind = "kelto-mac");

  void addTab(Tab tab);
  std::vector<Tab> tabs() const;
  // The user acts in the tab themself (an event of user_activity).
  void userActs(const std::string& tab, nlohmann::json event);
  // The next command to the tab answers status with {"error": error} (once).
  void failNext(const std::string& tab, int status, std::string error);
  // Answers of /session/<tab>/<suffix> replace the canned ones.
  void answer(const std::string& suffix, nlohmann::json reply);
  void setScreenshot(std::string mediaType, std::string base64);

 private:
  ScriptedResponse session(const RecordedRequest& req);
  ScriptedResponse tabCommand(const RecordedRequest& req);

  mutable std::mutex mu_;
  std::string kind_;
  std::vector<Tab> tabs_;
  std::map<std::string, std::pair<int, std::string>> failures_;
  std::map<std::string, nlohmann::json> answers_;
  std::string mediaType_ = "image/png";
  std::string screenshot_ = "iVBORw0KGgo=";
  int next_ = 1;
};

// A fake server of its own with the browser service scripted on it.
struct FakeBrowserService {
  std::unique_ptr<FakeModelServer> server;
  std::unique_ptr<FakeBrowser> browser;
};
[[nodiscard]] Result<FakeBrowserService> startFakeBrowser(std::string kind = "kelto-mac");

}  // namespace kelto::testing::browser
