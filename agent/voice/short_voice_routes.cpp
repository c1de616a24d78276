// Short-voice routes: cards, actions, audio, the voice catalogue and the voice test.
#include "voice/short_voice_routes.hpp"

#include <mutex>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/serve_content.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/session_write_gate.hpp"
#include "models/provider_identity.hpp"
#include "projects/project_schema.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_control.hpp"
#include "voice/demo_voice.hpp"
#include "voice/read_aloud.hpp"
#include "voice/short_voice_job.hpp"
#include "voice/speech_provider.hpp"
#include "voice/speech_synthesis.hpp"
#include "voice/voice_schema.hpp"
#include "voice/voice_settings.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Passed to readBodyPrefix by both POST routes, the voice actions and the voice test.
constexpr std::size_t kShortVoiceRoutesRequestLimit = 4096;
constexpr std::size_t kShortVoiceRoutesSessionKeyMax = 512;
constexpr std::size_t kSearchMax = 512;
// Counted in code points, unlike the byte limits above: 450 Hebrew letters pass although they take
// 900 bytes in UTF-8.
constexpr std::size_t kSampleMax = 450;
constexpr std::string_view kNoPlimboKey = "Configure the main Plimbo key";
constexpr std::string_view kHebrewSample =
    "שלום, אני קלטו, הסוכן שלכם מבית פלימבו. כך יישמעו ההודעות הקוליות הקצרות שלי.";
constexpr std::string_view kEnglishSample =
    "Hello, I am Kelto, your Plimbo agent. This is how my short voice messages will sound.";

// A stored payload; nothing when it does not decode.
void readPayload(const std::string& text, std::string& spoken, std::vector<std::string>& choices) {
  // Both fields are read into locals and moved out together, so a payload with one bad field
  // leaves the caller's values untouched. A card then shows an empty text and no choices instead
  // of failing the whole list.
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return;
  std::string s;
  std::vector<std::string> c;
  if (!readField(*doc, "spoken_text", s) || !readField(*doc, "choices", c)) return;
  spoken = std::move(s);
  choices = std::move(c);
}

// One shape for the four actions: "mode" uses mode, "retry" and "autoplay" use messageID, "choice"
// uses messageID and choice. The session key is required for them all.
struct Action {
  std::string sessionKey;
  std::string action;
  std::string mode;
  std::int64_t messageID = 0;
  int choice = 0;
};

// Stops at the first field that cannot be read, so after false the struct may be half filled and
// must not be used.
bool decodeAction(std::string_view body, Action& a) {
  auto doc = parseJSON(body);
  if (!doc || !doc->is_object()) return false;
  return readField(*doc, "session_key", a.sessionKey) && readField(*doc, "action", a.action) &&
         readField(*doc, "mode", a.mode) && readField(*doc, "message_id", a.messageID) &&
         readField(*doc, "choice", a.choice);
}

Status setMode(Database& db, const std::string& key, const std::string& mode) {
  // "off" skips the availability check below, so a conversation can still be switched off while
  // the main connection is missing.
  if (mode != "off" && mode != "prepare" && mode != "autoplay") return fail("Invalid voice mode");
  if (mode != "off" && !shortVoiceAvailable()) return fail("Short voice messages require the main Plimbo connection");
  // The gate is held until the return, which puts the removal check and the write under one hold.
  // Without the check, the upsert would create a new session_meta row for a conversation that
  // retention has removed.
  auto gate = sessionWriteGate().read();
  if (sessionRemovedByRetention(key)) return fail("Conversation was removed");
  // On conflict the mode alone is replaced; the other columns of an existing row keep their
  // values.
  TRY(db.exec(Context::background(),
              "INSERT INTO session_meta(session_key,short_voice_mode) VALUES(?,?) ON CONFLICT(session_key) DO "
              "UPDATE SET short_voice_mode=excluded.short_voice_mode",
              dbArgs(key, mode)));
  return {};
}

// The UPDATE is both test and claim. When two pages ask for the same message, the first changes
// one row and gets true; the second finds voice_played=1, changes none and gets false. A message
// that is not ready, belongs to another conversation or has a mode other than autoplay also gives
// false, not an error.
Result<bool> claimAutoplay(Database& db, const std::string& key, std::int64_t id) {
  auto claimed = TRY(db.exec(Context::background(),
                             "UPDATE conversations SET voice_played=1 WHERE id=? AND session_key=? AND "
                             "voice_status='ready' AND voice_played=0 AND EXISTS(SELECT 1 FROM session_meta WHERE "
                             "session_key=? AND short_voice_mode='autoplay')",
                             dbArgs(id, key, key)));
  return claimed.rowsAffected == 1;
}

// Exactly the members the page uses, passed on from the provider's answer.
Result<OJson> decodeCatalogue(std::string_view text) {
  const nlohmann::json doc = TRY(parseJSON(text));
  if (!doc.is_object()) return fail("voice catalogue must be an object");
  std::string next;
  bool more = false;
  TRY(readField(doc, "next_page_token", next));
  TRY(readField(doc, "has_more", more));
  OJson voices = OJson::array();
  // A missing or null list counts as an empty catalogue, while another type, or a single entry
  // that is no object, fails the whole answer.
  if (auto it = doc.find("voices"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail("voice catalogue: voices must be a list");
    for (const auto& v : *it) {
      if (!v.is_object()) return fail("voice catalogue: a voice must be an object");
      std::string id, name;
      TRY(readField(v, "voice_id", id));
      TRY(readField(v, "name", name));
      voices.push_back(OJson{{"voice_id", std::move(id)}, {"name", std::move(name)}});
    }
  }
  return OJson{{"voices", std::move(voices)}, {"next_page_token", std::move(next)}, {"has_more", more}};
}

void listAnswer(http::ResponseWriter& w, const std::string& key) {
  // Loaded before anything is written, so that a database failure can still be answered with 500.
  auto cards = shortVoiceCards(key);
  if (!cards) return jsonError(w, 500, "Could not load voice messages");
  OJson messages = OJson::array();
  for (const ShortVoiceCard& c : *cards) messages.push_back(toJSON(c));
  jsonResponse(w, 200,
               OJson{{"mode", shortVoiceMode(key)},
                     {"available", shortVoiceAvailable()},
                     {"read_aloud_available", !readAloudProvider().key.empty()},
                     {"messages", std::move(messages)}});
}

}  // namespace

// "error" and "audio_url" are left out when empty; the other members are present in every card. A
// "chosen" of -1 means that no reply was picked yet, since 0 is the first choice.
OJson toJSON(const ShortVoiceCard& c) {
  OJson j{{"message_id", c.id}, {"status", c.status}};
  if (!c.error.empty()) j["error"] = c.error;
  j["spoken_text"] = c.spokenText;
  j["choices"] = c.choices;
  if (!c.audioURL.empty()) j["audio_url"] = c.audioURL;
  j["played"] = c.played;
  j["chosen"] = c.chosen;
  j["can_reply"] = c.canReply;
  return j;
}

// Newest first, at most 200 rows. The MAX(id) subquery looks at all rows of the conversation, also
// those without voice: with a ready message in row 10 and a plain one in row 11, row 10 is no
// longer the newest and cannot be replied to.
Result<std::vector<ShortVoiceCard>> shortVoiceCards(const std::string& key) {
  auto db = agentDB();
  if (!db) return fail("Database unavailable");
  auto rows = TRY(db->query(Context::background(),
                            "SELECT id,voice_status,voice_error,voice_payload,voice_played,voice_choice,id=(SELECT "
                            "MAX(id) FROM conversations WHERE session_key=?) FROM conversations WHERE session_key=? "
                            "AND voice_status!='' ORDER BY id DESC LIMIT 200",
                            dbArgs(key, key)));
  std::vector<ShortVoiceCard> cards;
  while (rows.next()) {
    ShortVoiceCard c;
    std::string payload;
    std::int64_t played = 0;
    bool newest = false;
    TRY(rows.scan(c.id, c.status, c.error, payload, played, c.chosen, newest));
    readPayload(payload, c.spokenText, c.choices);
    c.played = played == 1;
    // The audio route serves ready rows only, so a link for another status would lead to a 404.
    if (c.status == "ready") {
      c.audioURL = fmt::format("/ui/api/short-voice/audio?session_key={}&message_id={}", queryEscape(key), c.id);
    }
    // A hint for the page. A newer message can arrive after this answer, so chooseShortVoice
    // checks the same conditions again inside its transaction.
    c.canReply = newest && c.status == "ready" && c.chosen == -1;
    cards.push_back(std::move(c));
  }
  // The loop also ends when reading fails; without this check a cut-off list would pass as
  // complete.
  TRY(rows.err());
  return cards;
}

// Turns a choice index into a queued user message. Queueing it, lifting the pause, recording the
// choice and unarchiving the conversation share one transaction, so a failure on the way cannot
// leave a reply queued but not recorded, or the reverse.
Status chooseShortVoice(const std::string& key, std::int64_t id, int choice) {
  // The dispatcher's order: dispatch lock, then the write gate, then the transaction.
  std::lock_guard dispatch(dispatchLock());
  auto gate = sessionWriteGate().read();
  if (sessionRemovedByRetention(key)) return fail("Conversation was removed");
  auto db = agentDB();
  if (!db) return fail("Database unavailable");
  const Context ctx = Context::background();
  // The body may run more than once, so its working values are declared inside and start fresh
  // each time. Effects outside the database stay after the call.
  TRY(retryDatabaseTransaction(ctx, [&]() -> Status {
    DBTx tx = TRY(db->begin(ctx));
    // A write first, so that the transaction holds the write lock before it reads.
    TRY(tx.exec(ctx, "UPDATE conversations SET voice_choice=voice_choice WHERE id=? AND session_key=?",
                dbArgs(id, key)));
    std::string payload;
    std::int64_t chosen = -1;
    bool newest = false;
    auto found = tx.queryRow(ctx,
                             "SELECT voice_payload,voice_choice,id=(SELECT MAX(id) FROM conversations WHERE "
                             "session_key=?) FROM conversations WHERE session_key=? AND id=? AND voice_status='ready'",
                             dbArgs(key, key, id), payload, chosen, newest);
    // No row means an unknown id, another conversation or a message that is not ready; other
    // database errors pass through unchanged.
    if (!found) return errorIs(found.error(), errNoRows()) ? fail("Voice message unavailable") : found;
    // Must come before the newest check: once a reply has become a message of its own, this row is
    // no longer the newest, and a repeated click would be refused. With 1 stored, sending 1 again
    // succeeds without queueing anything, and sending 0 fails.
    if (chosen != -1) {
      if (chosen == choice) return {};  // the same choice again is harmless
      return fail("A reply was already sent");
    }
    if (!newest) return fail("A newer message arrived; reply in the conversation instead");
    std::string spoken;
    std::vector<std::string> choices;
    bool decoded = false;
    if (auto doc = parseJSON(payload); doc && doc->is_object()) {
      decoded = readField(*doc, "spoken_text", spoken) && readField(*doc, "choices", choices);
    }
    // With three choices the indexes 0 to 2 pass. The size is cast to int so that the comparison
    // stays signed.
    if (!decoded || choice < 0 || choice >= static_cast<int>(choices.size())) return fail("Invalid reply choice");
    std::int64_t waiting = 0;
    TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state!='delivered'",
                    dbArgs(key), waiting));
    if (waiting >= kQueueRowLimit) return fail("Message queue is full");
    // The text comes from the stored payload, so a page can pick a choice but not change its
    // words. Message 42 gives "voice-choice:42".
    TRY(enqueueMessageTx(ctx, tx, key, fmt::format("voice-choice:{}", id), choices[static_cast<size_t>(choice)],
                         {}, "next", ""));
    // Lifts a pause of this conversation's queue and clears its reason, or creates the state row
    // unpaused.
    TRY(tx.exec(ctx,
                "INSERT INTO chat_queue_state(session_key,paused,reason) VALUES(?,0,'') ON CONFLICT(session_key) "
                "DO UPDATE SET paused=0,reason=''",
                dbArgs(key)));
    // Conditional like every move of a voice message, so that only one page's choice is sent.
    auto marked = TRY(tx.exec(ctx, "UPDATE conversations SET voice_choice=? WHERE id=? AND voice_choice=-1",
                              dbArgs(choice, id)));
    // Returns before the commit, so the message queued above is not kept.
    if (marked.rowsAffected != 1) return fail("A reply was already sent");
    TRY(tx.exec(ctx, "UPDATE session_meta SET archived=0,archived_at=NULL WHERE session_key=?", dbArgs(key)));
    return tx.commit();
  }));
  // Reached after a successful commit, so the woken queue can find the new row. A harmless repeat
  // passes here too.
  touchSessionActivity(key);
  wakeMessageQueue();
  return {};
}

// GET lists the cards. A successful POST answers with the same full list, so the page gets the new
// state without a second request; "autoplay" is the exception and returns just its claim.
void uiHandleShortVoice(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  auto db = agentDB();
  if (!db) return jsonError(w, 503, "Database unavailable");
  if (r.method == "GET") return listAnswer(w, r.query("session_key"));
  if (r.method != "POST") return jsonError(w, 405, "Method not allowed");
  if (!geminiLivePOST(w, r)) return;
  Action a;
  if (!decodeAction(readBodyPrefix(r, kShortVoiceRoutesRequestLimit), a) || a.sessionKey.empty() ||
      a.sessionKey.size() > kShortVoiceRoutesSessionKeyMax)
    return jsonError(w, 400, "Invalid voice request");
  Status done;
  if (a.action == "mode") {
    done = setMode(*db, a.sessionKey, a.mode);
  } else if (a.action == "retry") {
    done = shortVoiceAvailable() ? retryShortVoice(a.sessionKey, a.messageID) : fail(std::string(kNoPlimboKey));
  } else if (a.action == "choice") {
    done = chooseShortVoice(a.sessionKey, a.messageID, a.choice);
  } else if (a.action == "autoplay") {
    auto play = claimAutoplay(*db, a.sessionKey, a.messageID);
    // A lost claim is a normal answer, 200 with play false; 400 is for a failed database call.
    if (!play) return jsonError(w, 400, play.error().text());
    return jsonResponse(w, 200, OJson{{"play", *play}});
  } else {
    done = fail("Unknown voice action");
  }
  if (!done) return jsonError(w, 400, done.error().text());
  listAnswer(w, a.sessionKey);
}

void uiHandleShortVoiceAudio(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "private, no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  if (r.method != "GET" && r.method != "HEAD") return plainTextError(w, 405, "Method not allowed");
  DBBlob audio;
  auto db = agentDB();
  // The session key in the query ties the id to its conversation. A missing database, an
  // unreadable id (taken as 0), a message that is not ready and empty audio give the same 404.
  if (!db ||
      !db->queryRow(r.ctx(),
                    "SELECT voice_audio FROM conversations WHERE id=? AND session_key=? AND voice_status='ready'",
                    dbArgs(parseInt(r.query("message_id")).value_or(0), r.query("session_key")), audio) ||
      audio.bytes.empty())
    return plainTextError(w, 404, "404 page not found");
  w.header().set("Content-Type", "audio/mpeg");
  http::serveBytesContent(
      w, r, std::string_view(reinterpret_cast<const char*>(audio.bytes.data()), audio.bytes.size()));
}

void uiHandleShortVoiceVoices(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.method != "GET") return jsonError(w, 405, "Method not allowed");
  const std::string key = plimboVoiceKey();
  if (key.empty()) return jsonError(w, 400, kNoPlimboKey);
  const std::string search = r.query("search");
  const std::string page = r.query("next_page_token");
  if (search.size() > kSearchMax || page.size() > kSearchMax) return jsonError(w, 400, "Invalid voice search");
  // Keys in sorted order.
  std::string query;
  // Page "abc" and search "dan" give "next_page_token=abc&page_size=100&search=dan"; with both
  // empty, "page_size=100" is left.
  if (!page.empty()) query += "next_page_token=" + queryEscape(page) + "&";
  query += "page_size=100";
  if (!search.empty()) query += "&search=" + queryEscape(search);
  auto answer = elevenVoiceHTTP(r.ctx(), "GET", plimboSpeechBase(), std::string(kSpeechVoicesPath) + query, key, "");
  // Provider failures and unreadable catalogues answer 502, which keeps them apart from the 400
  // for the page's own input.
  if (!answer) return jsonError(w, 502, answer.error().text());
  auto catalogue = decodeCatalogue(*answer);
  if (!catalogue) return jsonError(w, 502, catalogue.error().text());
  jsonResponse(w, 200, *catalogue);
}

// Speaks a sample with the settings from the request and stores nothing. Input and key are checked
// before the provider is called.
void uiHandleShortVoiceTest(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (!geminiLivePOST(w, r)) return;
  ShortVoiceConfig settings;
  std::string language, text;
  bool textGiven = false;
  {
    auto doc = parseJSON(readBodyPrefix(r, kShortVoiceRoutesRequestLimit));
    if (!doc || !doc->is_object() || !readField(*doc, "voice_id", settings.voiceID) ||
        !readField(*doc, "speed", settings.speed) || !readField(*doc, "style", settings.style) ||
        !readField(*doc, "language", language) || !readField(*doc, "text", text))
      return jsonError(w, 400, "Invalid voice settings");
    // Tells an absent or null text, which selects the built-in sample, from an empty one, which is
    // refused below with 400.
    textGiven = doc->contains("text") && !(*doc)["text"].is_null();
  }
  if (Status valid = validateShortVoice(settings, true); !valid) return jsonError(w, 400, valid.error().text());
  const std::string key = plimboVoiceKey();
  if (key.empty()) return jsonError(w, 400, kNoPlimboKey);
  if (textGiven) {
    // Trimmed before counting, so a text of spaces has length 0 and fails.
    text = std::string(trimSpace(text));
    const std::size_t n = runeCount(text);
    if (n < 1 || n > kSampleMax || text.find('\0') != std::string::npos)
      return jsonError(w, 400, "Enter 1–450 characters for the voice sample");
  } else {
    // Any language other than "he", including an empty one, gets the English sample.
    text = std::string(language == "he" ? kHebrewSample : kEnglishSample);
  }
  // The whole audio is in memory before the first header goes out, so a failure can still answer
  // 502 and the length is known.
  auto audio = synthesizeElevenVoice(r.ctx(), plimboSpeechBase(), key, settings.voiceID, settings.style, text,
                                     settings.speed);
  if (!audio) return jsonError(w, 502, audio.error().text());
  w.header().set("Content-Type", "audio/mpeg");
  w.header().set("Content-Length", std::to_string(audio->size()));
  w.writeHeader(200);
  (void)w.write(*audio);  // a page that left gets nothing more
}

}  // namespace kelto
