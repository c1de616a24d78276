// The google_calendar_ tools: their catalogue, the strict argument decoder, the event rules and
// the executor over the Calendar API for the calendars granted to a conversation's project.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "models/message.hpp"

namespace kelto {

struct GoogleEventTime {
  std::string date{};      // all-day YYYY-MM-DD
  std::string dateTime{};  // RFC 3339 with offset
  std::string timeZone{};  // IANA name
};
struct GoogleEventAttendee {
  std::string email{};
  bool optional = false;
};
// Every member optional: an absent one is left out of what Google receives, an empty one is sent.
struct GoogleEventPatch {
  std::optional<std::string> summary{};
  std::optional<std::string> description{};
  std::optional<std::string> location{};
  std::optional<GoogleEventTime> start{};
  std::optional<GoogleEventTime> end{};
  std::optional<std::vector<std::string>> recurrence{};
  std::optional<std::vector<GoogleEventAttendee>> attendees{};
};
struct GoogleCalendarInput {
  std::string account{};   // account_id
  std::string calendar{};  // calendar_id
  std::string eventID{};   // event_id
  std::string etag{};
  std::string min{};  // time_min
  std::string max{};  // time_max
  std::string query{};
  std::string page{};      // page_token
  std::int64_t limit = 0;  // max_results
  std::optional<GoogleEventPatch> event{};
  std::string updates{};  // send_updates
};

// One JSON object, read strictly: an unknown key at any level, a value of the wrong type or a
// second value after the first fails. Errors start "Invalid calendar arguments".
[[nodiscard]] Result<GoogleCalendarInput> decodeGoogleCalendarInput(std::string_view raw);
// The event as Google receives it: absent members left out, empty time members too.
[[nodiscard]] nlohmann::json googleEventJSON(const GoogleEventPatch& event);

enum class GoogleEventUse { kCreate, kUpdate };
// The first rule the event breaks.
[[nodiscard]] Status validateGoogleEvent(const std::optional<GoogleEventPatch>& event, GoogleEventUse use);
// The instant of a start or end; a date is midnight UTC of that day.
[[nodiscard]] Result<SysTime> parseGoogleEventTime(const std::optional<GoogleEventTime>& time);

// The six definitions, in the order the catalogue offers them.
[[nodiscard]] std::vector<ToolDefinition> googleCalendarToolDefinitions();

// Runs one google_calendar_ tool for the conversation the context carries; the result is compact
// JSON with sorted keys.
[[nodiscard]] Result<std::string> executeGoogleCalendar(const Context& ctx, std::string_view tool,
                                                        std::string_view raw);

}  // namespace kelto
