// The sign-in card's route: the credentials in clear on GET, and their replacement with the
// length rule, blank users kept, bodies that do not decode, a failed save and the log line.
#include "webui/password_settings.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "core/config.hpp"
#include "support/log_capture.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::RecordingWriter;

class PasswordRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg = defaultConfig();
    cfg.dataDir = dir.path();
    cfg.webuiUser = "ana";
    cfg.webuiPassword = "old-password";
    publishConfig(cfg);
  }
  void TearDown() override { publishConfig(defaultConfig()); }

  RecordingWriter call(std::string method, std::string body = {}) {
    http::Request r = testing::makeRequest(std::move(method), "/ui/api/password", std::move(body));
    r.remoteAddr = "10.1.2.3:5555";
    RecordingWriter w;
    uiHandlePassword(w, r);
    return w;
  }
  json saved() const {
    auto text = readFile(dir.file("config.json"));
    return text ? json::parse(*text, nullptr, false) : json();
  }

  testing::TempDir dir;
};

TEST_F(PasswordRouteTest, GetShowsTheCredentialsInClear) {
  RecordingWriter w = call("GET");
  ASSERT_EQ(w.status(), 200);
  const json body = json::parse(w.body());
  EXPECT_EQ(body.value("user", ""), "ana");
  EXPECT_EQ(body.value("password", ""), "old-password");
  EXPECT_TRUE(body["urls"].is_array());
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
}

TEST_F(PasswordRouteTest, ShortOrUnreadableBodiesChangeNothing) {
  for (const std::string body : {R"({"user":"bob","password":"1234567"})", R"({"user":"bob"})", "not json",
                                 R"(["12345678"])", R"({"password":12345678})", ""}) {
    RecordingWriter w = call("POST", body);
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_EQ(w.body(), "{\"error\":\"password must be at least 8 characters\"}\n") << body;
  }
  EXPECT_EQ(config()->webuiUser, "ana");
  EXPECT_EQ(config()->webuiPassword, "old-password");
  EXPECT_FALSE(std::filesystem::exists(dir.file("config.json")));
}

TEST_F(PasswordRouteTest, ReplacesAndSavesTheCredentials) {
  testing::LogCapture log;
  // Member names in any case; the user trimmed, the password exactly as sent.
  RecordingWriter w = call("PUT", R"({"User":"  bob ","PASSWORD":" 8 bytes"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body()), (json{{"ok", true}, {"user", "bob"}}));
  EXPECT_EQ(saved().value("webui_user", ""), "bob");
  EXPECT_EQ(saved().value("webui_password", ""), " 8 bytes");
  EXPECT_EQ(log.containing("[webui] credentials changed by 10.1.2.3").size(), 1u);

  // A blank user leaves the user as it was.
  ASSERT_EQ(call("POST", R"({"user":"   ","password":"abcdefgh"})").status(), 200);
  EXPECT_EQ(config()->webuiUser, "bob");
  EXPECT_EQ(saved().value("webui_password", ""), "abcdefgh");
}

TEST_F(PasswordRouteTest, AFailedSaveAnswers500AndKeepsTheNewValuesLive) {
  // A folder where the file belongs: the rename over it fails.
  std::filesystem::create_directory(dir.file("config.json"));
  RecordingWriter w = call("POST", R"({"user":"carl","password":"abcdefgh"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_FALSE(json::parse(w.body()).value("error", "").empty()) << w.body();
  EXPECT_EQ(config()->webuiUser, "carl");
  EXPECT_EQ(config()->webuiPassword, "abcdefgh");
}

}  // namespace
}  // namespace kelto
