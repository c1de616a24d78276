// The google_calendar_ tools against the Google fake: grants, the strict arguments, the event
// rules and the etag guard.
#include "mail/google_calendar.hpp"

#include <gmock/gmock.h>

#include "mail/tests/gmail_fixture.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Drives executeGoogleCalendar from a conversation in P1 and checks both the tool's answer and the
// requests the fake recorded. SetUp connects one account, grants cal1 in full and cal2 readonly,
// and then empties the request log, so eventCalls holds only what the test itself caused. Most
// tests go through call, which fills in the account, while the table of bad arguments passes raw
// text so that broken JSON can be sent. An update or delete needs the etag of the event's current
// state, which a read returns. Parsing of event times is tested without the fixture.
class GoogleCalendarTest : public GmailToolTest {
 protected:
  // The base SetUp must run first, since it creates project_ and ties the conversation to it; the
  // grant below needs that project, and also the account that the sign-in stores.
  void SetUp() override {
    GmailToolTest::SetUp();
    importClient();
    Callback c = connect({{"mode", "full"}, {"google_auth", {{"calendar", "full"}}}});
    ASSERT_EQ(c.status, 200) << c.body;
    account_ = rows("SELECT id FROM gmail_accounts")[0];
    // Google reports the owner role for both calendars, so a refusal on cal2 can come only from
    // the project's readonly grant.
    google_->calendars({{{"id", "cal1"}, {"summary", "Team"}, {"accessRole", "owner"}},
                        {{"id", "cal2"}, {"summary", "Side"}, {"accessRole", "owner"}}});
    Answer a = post(
        {{"action", "grant"},
         {"account_id", account_},
         {"project_id", project_},
         {"mode", "full"},
         {"google",
          {{"filters", ""},
           {"calendars", {{{"id", "cal1"}, {"mode", "full"}}, {{"id", "cal2"}, {"mode", "readonly"}}}}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    // Drops the requests made by the sign-in and the grant. Without this the tests that expect an
    // empty log or an exact count would fail.
    fake_->clearRequests();
  }

  // Adds the account only when args has none, so a test can still name another one. args is a
  // copy, and the caller's object stays without account_id.
  Result<std::string> call(std::string_view tool, json args) {
    if (args.is_object() && !args.contains("account_id")) args["account_id"] = account_;
    return executeGoogleCalendar(ctx(), tool, args.dump());
  }
  // Sees only paths below calendars/, that is, work on a particular calendar. The list test uses a
  // wider pattern because it must rule out any Calendar request.
  std::vector<RecordedRequest> eventCalls() const { return fake_->requests("*", "/calendar/v3/calendars/*"); }

  // Sets no timeZone, which is fine for a single event but not for a recurring one.
  static json timed(std::string start, std::string end) {
    return {{"summary", "Sync"}, {"start", {{"dateTime", start}}}, {"end", {{"dateTime", end}}}};
  }

  std::string account_;
};

TEST_F(GoogleCalendarTest, TheListShowsGrantedCalendarsWithoutAskingGoogle) {
  auto listed = executeGoogleCalendar(ctx(), "google_calendar_list", "{}");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(json::parse(*listed), (json{{"calendars",
                                         {{{"access", "full"},
                                           {"account_email", "user@example.com"},
                                           {"account_id", account_},
                                           {"calendar_id", "cal1"},
                                           {"name", "Team"}},
                                          {{"access", "readonly"},
                                           {"account_email", "user@example.com"},
                                           {"account_id", account_},
                                           {"calendar_id", "cal2"},
                                           {"name", "Side"}}}}}));
  // The names and access levels above therefore come from what was stored with the grant.
  EXPECT_TRUE(fake_->requests("*", "/calendar/v3/*").empty());

  // A conversation outside the project sees no calendar at all.
  auto other =
      executeGoogleCalendar(withSessionKeyValue(Context(), "webui:other"), "google_calendar_list", "{}");
  // The answer is a success with an empty list, not an error, so the tool doesn't reveal that
  // calendars exist elsewhere.
  EXPECT_EQ(errorOf(other), R"(ok: {"calendars":[]})");
}

TEST_F(GoogleCalendarTest, CreateSendsItsOwnIDAndNeedsAFullGrant) {
  json args{{"calendar_id", "cal1"},
            {"event", timed("2026-12-20T10:00:00+02:00", "2026-12-20T11:00:00+02:00")},
            {"send_updates", "none"}};
  auto made = call("google_calendar_event_create", args);
  ASSERT_TRUE(made) << made.error().text();
  auto sent = eventCalls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // send_updates travels in the query; the equality check on the body below shows that it isn't
  // repeated there.
  EXPECT_EQ(sent[0].target, "/calendar/v3/calendars/cal1/events?sendUpdates=none");
  const json body = sent[0].json();
  // The tool picks the id before it sends the event: 32 lowercase hex digits. Its value can't be
  // known here, so the checks below take it from the recorded body.
  EXPECT_THAT(body.value("id", ""), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(body, (json{{"id", body["id"]},
                        {"summary", "Sync"},
                        {"start", {{"dateTime", "2026-12-20T10:00:00+02:00"}}},
                        {"end", {{"dateTime", "2026-12-20T11:00:00+02:00"}}}}));
  const json result = json::parse(*made);
  EXPECT_EQ(result["calendar_id"], "cal1");
  EXPECT_EQ(result["account_email"], "user@example.com");
  EXPECT_EQ(result["result"]["id"], body["id"]);

  // cal2 is granted readonly and cal9 isn't granted at all. Both give the same message, so the
  // answer doesn't tell which of the two it was.
  args["calendar_id"] = "cal2";
  EXPECT_EQ(errorOf(call("google_calendar_event_create", args)),
            "This calendar is not assigned to this project with the required access");
  args["calendar_id"] = "cal9";
  EXPECT_EQ(errorOf(call("google_calendar_event_create", args)),
            "This calendar is not assigned to this project with the required access");
  // Still only the first create: both refusals came before any request was sent.
  EXPECT_EQ(eventCalls().size(), 1u);

  // A lost reply names the id the model should look up before creating it again.
  fake_->intercept("POST", "/calendar/v3/calendars/*", [](const RecordedRequest&, const Responder&) {
    return ScriptedResponse{.closeWithoutAnswer = true};
  });
  args["calendar_id"] = "cal1";
  const std::string failed = errorOf(call("google_calendar_event_create", args));
  EXPECT_THAT(failed, StartsWith("Google connection interrupted; the change may have succeeded."));
  // The fake recorded the request although it never answered, so the id that was sent can be read
  // back here.
  const std::string id = eventCalls().back().json().value("id", "");
  // This is what the id chosen in advance is for. With an id assigned by Google, a lost reply
  // would leave nothing to look up, and a blind retry could create the event twice.
  EXPECT_THAT(failed, EndsWith(" (event_id=" + id + "; inspect this ID before retrying)"));
}

TEST_F(GoogleCalendarTest, ChangesAreGuardedByTheEventsEtag) {
  google_->addEvent("cal1", {{"id", "e1"}, {"summary", "Old"}, {"attendees", {{{"email", "a@x.com"}}}}});
  auto read = call("google_calendar_event_read", {{"calendar_id", "cal1"}, {"event_id", "e1"}});
  ASSERT_TRUE(read) << read.error().text();
  // The quotes are part of the etag and must be passed on with it.
  const std::string etag = json::parse(*read)["result"]["etag"];
  // The readonly calendar is readable too.
  EXPECT_THAT(errorOf(call("google_calendar_event_read", {{"calendar_id", "cal2"}, {"event_id", "e1"}})),
              HasSubstr("404"));

  // An empty attendees list is a change in its own right: it asks to remove the guests, whereas
  // leaving the field out would keep them.
  json update{{"calendar_id", "cal1"},
              {"event_id", "e1"},
              {"send_updates", "all"},
              {"event", {{"attendees", json::array()}}}};
  // Lacks the quotes, so it is refused for its form.
  update["etag"] = "abc";
  EXPECT_EQ(errorOf(call("google_calendar_event_update", update)),
            "Read the event first and provide its exact quoted etag");
  // Well formed but not the event's current etag, so this passes the check on form and fails on
  // the comparison.
  update["etag"] = "\"stale\"";
  EXPECT_EQ(errorOf(call("google_calendar_event_update", update)),
            "The event changed since it was read. Read it again and use its latest etag before editing");
  update["etag"] = etag;
  auto patched = call("google_calendar_event_update", update);
  ASSERT_TRUE(patched) << patched.error().text();
  const RecordedRequest patch = eventCalls().back();
  EXPECT_EQ(patch.target, "/calendar/v3/calendars/cal1/events/e1?sendUpdates=all");
  // If-Match leaves the comparison to the server at the moment of the write, so an edit made
  // between the read and this call can't be overwritten unnoticed.
  EXPECT_EQ(patch.header("If-Match"), etag);
  EXPECT_EQ(patch.json(), (json{{"attendees", json::array()}}))
      << "only the supplied fields, an empty list kept";
  // The summary wasn't in the patch and keeps its value.
  EXPECT_EQ(google_->event("cal1", "e1")->value("summary", ""), "Old");

  // The patch gave the event a new etag. The one from the first read is now stale, and the delete
  // below is refused with it until the fresh one is used.
  const std::string fresh = google_->event("cal1", "e1")->value("etag", "");
  json del{{"calendar_id", "cal1"}, {"event_id", "e1"}, {"send_updates", "externalOnly"}, {"etag", etag}};
  EXPECT_THAT(errorOf(call("google_calendar_event_delete", del)), HasSubstr("latest etag"));
  del["etag"] = fresh;
  auto deleted = call("google_calendar_event_delete", del);
  ASSERT_TRUE(deleted) << deleted.error().text();
  EXPECT_EQ(json::parse(*deleted)["result"], (json{{"deleted", "e1"}}));
  EXPECT_FALSE(google_->event("cal1", "e1"));
}

TEST_F(GoogleCalendarTest, EventsAskForTheBoundedRange) {
  // Five more than the default page of 25, so a second page remains to be fetched.
  for (int i = 0; i < 30; ++i) google_->addEvent("cal2", {{"id", "e" + std::to_string(i)}});
  json args{{"calendar_id", "cal2"},
            {"time_min", "2026-12-01T00:00:00Z"},
            {"time_max", "2026-12-31T00:00:00+01:00"}};
  auto listed = call("google_calendar_events", args);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(json::parse(*listed)["result"]["items"].size(), 25u);
  // Google accepts orderBy=startTime only together with singleEvents=true. The plus sign of the
  // offset must go out as %2B, since a bare + in a query is read as a space.
  EXPECT_EQ(eventCalls().back().target,
            "/calendar/v3/calendars/cal2/events?maxResults=25&orderBy=startTime&singleEvents=true&timeMax=2026-12-31T00%3A00%3A00%2B01%3A00&timeMin=2026-12-01T00%3A00%3A00Z");

  args["query"] = "stand up";
  args["page_token"] = "25";
  // 100 is the highest value allowed; the test of bad arguments has 101 refused.
  args["max_results"] = 100;
  listed = call("google_calendar_events", args);
  ASSERT_TRUE(listed) << listed.error().text();
  // The fake's page token is an offset: 30 events less the 25 skipped leaves 5.
  EXPECT_EQ(json::parse(*listed)["result"]["items"].size(), 5u);
  EXPECT_THAT(eventCalls().back().target, HasSubstr("&pageToken=25&q=stand+up&singleEvents"));
}

TEST_F(GoogleCalendarTest, BadArgumentsNeverReachGoogle) {
  // Correct apart from the zone name, so nothing else can be the cause of the refusal.
  const json zoned = {{"summary", "S"},
                      {"start", {{"dateTime", "2026-12-20T10:00:00Z"}, {"timeZone", "Mars/Base"}}},
                      {"end", {{"dateTime", "2026-12-20T11:00:00Z"}}}};
  json attendees = json::array();
  // One guest over the limit of 200. The addresses differ, because repeated ones would break
  // another rule as well.
  for (int i = 0; i < 201; ++i) attendees.push_back({{"email", "g" + std::to_string(i) + "@x.com"}});
  json rule = timed("2026-12-20T10:00:00Z", "2026-12-20T11:00:00Z");
  // timed gives no timeZone, which makes this a recurring timed event without a zone.
  rule["recurrence"] = {"RRULE:FREQ=WEEKLY"};
  json many = rule;
  // Copied from rule, so it lacks the zones too; the message expected for it shows that the number
  // of lines is checked before the zones.
  many["recurrence"] = std::vector<std::string>(31, "RRULE:FREQ=DAILY");
  const auto create = [&](json event) {
    return json{{"calendar_id", "cal1"}, {"send_updates", "none"}, {"event", std::move(event)}}.dump();
  };
  // Supplies a well-formed etag and a valid send_updates, so that the event is the only part that
  // can be refused.
  const auto update = [&](json event) {
    return json{{"calendar_id", "cal1"},
                {"event_id", "e1"},
                {"etag", "\"v1\""},
                {"send_updates", "none"},
                {"event", std::move(event)}}
        .dump();
  };
  // A fragment that ends in a comma, to be inserted right after the opening brace. It fits only
  // objects with at least one member of their own; "{}" would become invalid JSON.
  const std::string a = R"("account_id":")" + account_ + R"(",)";
  struct Case {
    std::string tool;
    std::string raw;  // account_id added in front unless it starts with '!'
    std::string want;
  };
  // The messages also fix the order of the checks: the read with an empty calendar_id has no
  // event_id either, yet is told to choose a calendar. 131073 is 128 * 1024 + 1, one byte over the
  // limit. The etag with a line feed inside its quotes is refused, as such a value can't go into a
  // header. An all-day event from 2026-12-20 to 2026-12-20 is refused because the end must come
  // after the start: one day ends on the 21st.
  const std::vector<Case> cases = {
      {"list", "!" + std::string(131073, ' '), "Calendar arguments exceed 128 KiB"},
      {"list", R"(!{"colour":"red"})", "Invalid calendar arguments: json: unknown field \"colour\""},
      {"create", create({{"summary", "S"}, {"colour", 1}}),
       "Invalid calendar arguments: json: unknown field \"colour\""},
      {"create", create({{"start", {{"date", "2026-12-20"}, {"zone", "UTC"}}}}),
       "Invalid calendar arguments: json: unknown field \"zone\""},
      {"create", create({{"attendees", {{{"email", "a@x.com"}, {"name", "A"}}}}}),
       "Invalid calendar arguments: json: unknown field \"name\""},
      {"list", "!{} {}", "Invalid calendar arguments"},
      {"list", "!{} x", "Invalid calendar arguments"},
      {"list", "!{", "Invalid calendar arguments: unexpected EOF"},
      {"read", R"({"calendar_id":"cal1","event_id":"a/b"})", "Valid event_id required"},
      {"read", json{{"calendar_id", "cal1"}, {"event_id", std::string(1001, 'a')}}.dump(),
       "Valid event_id required"},
      {"read", R"({"calendar_id":""})",
       "Choose explicit account_id and calendar_id from google_calendar_list"},
      {"delete",
       json{{"calendar_id", "cal1"}, {"event_id", "e1"}, {"etag", "\"a\nb\""}, {"send_updates", "all"}}
           .dump(),
       "Read the event first and provide its exact quoted etag"},
      {"delete",
       json{{"calendar_id", "cal1"}, {"event_id", "e1"}, {"etag", "\"v1\""}, {"send_updates", "ALL"}}.dump(),
       "Choose send_updates: all, externalOnly or none"},
      {"events",
       json{{"calendar_id", "cal1"},
            {"time_min", "2026-12-01T00:00:00Z"},
            {"time_max", "2026-12-02T00:00:00Z"},
            {"max_results", 101}}
           .dump(),
       "max_results must be 1 to 100"},
      {"events",
       json{{"calendar_id", "cal1"},
            {"time_min", "2026-12-02T00:00:00Z"},
            {"time_max", "2026-12-01T00:00:00Z"}}
           .dump(),
       "Provide time_min and time_max as RFC3339 timestamps, with time_max after time_min"},
      {"events",
       json{{"calendar_id", "cal1"}, {"time_min", "2026-12-01T00:00Z"}, {"time_max", "2026-12-02T00:00:00Z"}}
           .dump(),
       "Provide time_min and time_max as RFC3339 timestamps, with time_max after time_min"},
      {"create", R"({"calendar_id":"cal1","send_updates":"none"})", "event is required"},
      {"create",
       create({{"summary", " "}, {"start", {{"date", "2026-12-20"}}}, {"end", {{"date", "2026-12-21"}}}}),
       "Creating an event requires summary, start and end"},
      {"update", update(json::object()), "Provide event fields to change"},
      {"update", update({{"location", std::string(32001, 'x')}}), "Event text is too long"},
      {"update", update({{"start", {{"dateTime", "2026-12-20T10:00:00Z"}}}}),
       "Each start/end needs either date or dateTime"},
      {"update",
       update({{"start", {{"date", "2026-12-20"}, {"dateTime", "2026-12-20T10:00:00Z"}}},
               {"end", {{"date", "2026-12-21"}}}}),
       "Each start/end needs either date or dateTime"},
      {"update",
       update({{"start", {{"date", "2026-12-20"}}}, {"end", {{"dateTime", "2026-12-21T10:00:00Z"}}}}),
       "Use matching start/end date types with end after start"},
      {"update", update({{"start", {{"date", "2026-12-20"}}}, {"end", {{"date", "2026-12-20"}}}}),
       "Use matching start/end date types with end after start"},
      {"update", update(zoned), "Use a valid IANA timeZone"},
      {"update", update(many), "Too many recurrence lines"},
      {"update", update({{"recurrence", {"FREQ=WEEKLY"}}}), "Use RFC5545 RRULE, RDATE or EXDATE lines"},
      {"update", update(rule), "Recurring timed events require start and end timeZone"},
      {"update", update({{"attendees", attendees}}), "At most 200 attendees"},
      {"update", update({{"attendees", {{{"email", "Bob <b@x.com>"}}}}}),
       "Use distinct attendee email addresses"},
      {"update", update({{"attendees", {{{"email", "b@x.com"}}, {{"email", "B@X.com"}}}}}),
       "Use distinct attendee email addresses"},
  };
  for (const Case& c : cases) {
    std::string raw = c.raw;
    if (raw.starts_with('!'))
      raw.erase(0, 1);
    else
      raw.insert(1, a);
    // The four single-event tools have "event_" in their names, so "read" becomes
    // google_calendar_event_read, while "list" and "events" are appended as they are.
    auto got = executeGoogleCalendar(ctx(),
                                     "google_calendar_" + (c.tool == "read" || c.tool == "create" ||
                                                                   c.tool == "update" || c.tool == "delete"
                                                               ? "event_" + c.tool
                                                               : c.tool),
                                     raw);
    // Cuts the input in the failure text, as one case is 131,073 blanks long.
    EXPECT_EQ(errorOf(got), c.want) << c.tool << " " << c.raw.substr(0, 200);
  }
  // Checked once after the loop, so it covers all the cases: no argument error may cost a request
  // to a calendar.
  EXPECT_TRUE(eventCalls().empty());

  // The same weekly rule on an all-day event needs no zone; an empty event list field is a change.
  google_->addEvent("cal1", {{"id", "e1"}, {"etag", "\"v1\""}});
  // The stored event has the etag "v1" because update always sends that one; with another the call
  // would fail as stale.
  auto allDay = executeGoogleCalendar(ctx(), "google_calendar_event_update",
                                      update({{"start", {{"date", "2026-12-20"}}},
                                              {"end", {{"date", "2026-12-21"}}},
                                              {"recurrence", {"RRULE:FREQ=WEEKLY"}}})
                                          .insert(1, a));
  EXPECT_TRUE(allDay) << allDay.error().text();
}

TEST(GoogleEventTimeTest, DatesAndTimestamps) {
  using namespace std::chrono;
  // A date without a time stands for midnight UTC, here on a leap day.
  EXPECT_EQ(parseGoogleEventTime(GoogleEventTime{.date = "2024-02-29"}).value(),
            SysTime(sys_days(2024y / 2 / 29)));
  // The offset is subtracted and the fraction kept: 01:30:00.5 at +01:30 is 00:00:00.5 UTC.
  EXPECT_EQ(parseGoogleEventTime(GoogleEventTime{.dateTime = "2024-02-29T01:30:00.5+01:30"}).value(),
            SysTime(sys_days(2024y / 2 / 29)) + milliseconds(500));
  // The offset in the timestamp decides and timeZone doesn't shift the result: 01:30Z stays 90
  // minutes past midnight, although the clock in Jerusalem is ahead of UTC.
  EXPECT_EQ(
      parseGoogleEventTime(GoogleEventTime{.dateTime = "2024-02-29T01:30:00Z", .timeZone = "Asia/Jerusalem"})
          .value(),
      SysTime(sys_days(2024y / 2 / 29)) + minutes(90));
  // In order: a day that doesn't exist, a month without its leading zero, a time without seconds,
  // and a time without an offset.
  for (const GoogleEventTime& bad :
       {GoogleEventTime{.date = "2023-02-29"}, GoogleEventTime{.date = "2024-2-01"},
        GoogleEventTime{.dateTime = "2024-02-29T01:30+01:00"},
        GoogleEventTime{.dateTime = "2024-02-29T01:30:00"}}) {
    EXPECT_FALSE(parseGoogleEventTime(bad)) << bad.date << bad.dateTime;
  }
  // The zone is checked even for a plain date, which doesn't need one to be converted.
  EXPECT_EQ(parseGoogleEventTime(GoogleEventTime{.date = "2024-02-29", .timeZone = "Local"}).error().text(),
            "Use a valid IANA timeZone");
  // A missing time gets the same message as one with neither field set, so callers can pass an
  // optional start or end straight in.
  EXPECT_EQ(parseGoogleEventTime(std::nullopt).error().text(),
            "Each start/end needs either date or dateTime");
}

}  // namespace
}  // namespace kelto::testing
