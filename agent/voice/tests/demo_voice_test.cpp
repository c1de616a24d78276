// The demo voice answer: the recording read from the data directory and stored once per row.
#include "voice/demo_voice.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

TEST(DemoVoice, TheRecordingCompletesAPendingRowOnce) {
  testing::TempDir dir;
  const std::string audio(1024, '\x7f');
  testing::writeTestFile(dir.file("demo-voice.mp3"), audio);
  // publishConfig replaces the configuration of the whole process, so a copy is kept here and
  // published again at the end of the test.
  Config saved = *config();
  Config off = saved;
  off.demo = false;
  off.dataDir = dir.path();
  publishConfig(off);
  // The recording is already on disk at this point, so only the flag can be the reason for the
  // empty result.
  EXPECT_FALSE(demoVoiceAudio()) << "nothing with the flag off";
  EXPECT_TRUE(shortVoiceAvailable("key"));
  EXPECT_FALSE(shortVoiceAvailable(""));
  Config on = off;
  on.demo = true;
  publishConfig(on);
  ASSERT_EQ(demoVoiceAudio().value_or(""), audio);
  EXPECT_TRUE(shortVoiceAvailable("")) << "the recording stands in for the key";

  auto db = openSQLiteDatabase(dir.file("v.db"));
  ASSERT_TRUE(db) << db.error().text();
  const Context ctx = Context::background();
  // Row 1 is pending with an old error and request id, row 2 is already ready, and row 3 has an
  // empty status and NULL in its other voice columns.
  ASSERT_TRUE(
      (*db)->exec(ctx,
                  "CREATE TABLE conversations(id INTEGER PRIMARY KEY, session_key TEXT, voice_status TEXT, "
                  "voice_error TEXT, voice_payload TEXT, voice_audio BLOB, voice_request TEXT);"
                  "INSERT INTO conversations VALUES(1,'webui:a','pending','x','','','req'),"
                  "(2,'webui:a','ready','','old','',''),(3,'webui:a','',NULL,NULL,NULL,NULL)"));
  EXPECT_TRUE(demoFinishVoice(db->get(), "webui:a", 1));
  EXPECT_FALSE(demoFinishVoice(db->get(), "webui:a", 1)) << "a ready row is not pushed again";
  EXPECT_FALSE(demoFinishVoice(db->get(), "webui:a", 2));
  // Row 3 exists but belongs to "webui:a". The next call still succeeds on it, which shows that
  // this refusal left the row unfinished.
  EXPECT_FALSE(demoFinishVoice(db->get(), "webui:b", 3)) << "another conversation's row";
  EXPECT_TRUE(demoFinishVoice(db->get(), "webui:a", 3));
  EXPECT_FALSE(demoFinishVoice(nullptr, "webui:a", 3));

  std::string status, payload, error, request;
  DBBlob stored;
  // Row 1 started with error 'x' and request 'req'; finishing it must clear both as well as store
  // the audio and the payload.
  ASSERT_TRUE((*db)->queryRow(ctx,
                              "SELECT voice_status, voice_payload, voice_error, voice_request, voice_audio "
                              "FROM conversations WHERE id=1",
                              {}, status, payload, error, request, stored));
  EXPECT_EQ(status, "ready");
  EXPECT_EQ(error, "");
  EXPECT_EQ(request, "");
  EXPECT_EQ(std::string(stored.bytes.begin(), stored.bytes.end()), audio);
  auto parsed = nlohmann::json::parse(payload);
  EXPECT_EQ(parsed["choices"], nlohmann::json({"Thanks!", "Show me again"}));
  EXPECT_TRUE(parsed["spoken_text"].get<std::string>().starts_with(
      "This is the Kelto demo agent. Every message gets this same answer."));
  // The refused call on row 2 must not have replaced its payload, so the old text is read back.
  std::string untouched;
  ASSERT_TRUE((*db)->queryRow(ctx, "SELECT voice_payload FROM conversations WHERE id=2", {}, untouched));
  EXPECT_EQ(untouched, "old");
  publishConfig(saved);
}

}  // namespace
}  // namespace kelto
