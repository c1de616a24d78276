// The helper-model client: request, size budget, sending and the strict answer check.
#include "voice/helper_client.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "models/model_errors.hpp"
#include "models/model_retry.hpp"
#include "models/model_watchdog.hpp"
#include "models/plimbo_meta.hpp"
#include "session/session_services.hpp"
#include "session/vault_store.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Builds a chat request for the helper model from a conversation, shrinks it to the size limit,
// sends it and accepts the answer only when it is a finished string. plimboHelperRequest masks
// secrets and moves images into numbered parts; its body goes to requestFollowupDetailed, which
// calls fitHelperRequest before sending. Trimming relies on that layout: a text part that starts
// with kHelperContextPrefix and holds the context as JSON, followed by the images.
// HelperDiagnostics is filled along the way, also on failure, and safeString prepares it for the
// log.
constexpr std::string_view kExcerptMarker = "\n[Middle omitted for helper request size limit]\n";
// Added only when the context itself is trimmed; dropping images alone leaves the context document
// as it was.
constexpr std::string_view kContextNote =
    "Older context was omitted to fit the helper request size limit. The final saved assistant answer is "
    "authoritative. Images marked omitted are unavailable; do not invent their contents.";
// Bounds the copied latest user request and, when the smallest layout is still too large, the
// agent context as well.
constexpr std::size_t kUserRequestCap = 32'768;
constexpr std::size_t kFinalAnswerCap = 131'072;
constexpr std::size_t kAnswerLimit = 1u << 20;
// Error bodies are only searched for hints, so what lies beyond 64 KiB stays unread.
constexpr std::size_t kErrorBodyLimit = 64u << 10;
constexpr auto kHelperTimeout = std::chrono::seconds(60);
// An error code from the service is passed on only if it is in this list; with another code the
// error carries the HTTP status alone.
constexpr std::string_view kAffinityCodes[] = {"targets_busy",         "invalid_session_id",
                                               "session_id_required",  "affinity_unavailable",
                                               "capacity_unavailable", "session_target_unavailable"};

bool fits(std::size_t n) { return n <= kHelperRequestLimit; }

// A text as it stands inside a JSON string, without the quotes.
std::string escapedText(std::string_view text) {
  // The text a"b is dumped as "a\"b"; without the outer quotes a\"b remains, which can be joined
  // with other escaped pieces.
  std::string quoted = dumpJSON(OJson(std::string(text)));
  return quoted.substr(1, quoted.size() - 2);
}

// Strictly longer: with 3, values of four bytes and up are returned. Masking a value of one or two
// characters would tear holes into ordinary text.
std::vector<std::string> vaultSecrets(std::string_view sessionKey, std::size_t longerThan) {
  std::vector<std::string> out;
  for (std::string& v : vaultValuesVisibleTo(sessionKey)) {
    if (v.size() > longerThan) out.push_back(std::move(v));
  }
  return out;
}

std::string maskValues(std::string text, const std::vector<std::string>& values, std::string_view with) {
  for (const std::string& v : values) text = replaceAll(text, v, with);
  return text;
}

// Masks every text in place and moves image blocks out into `images`.
void walkContext(OJson& v, const std::vector<std::string>& vault, std::vector<std::string>& images) {
  if (v.is_string()) {
    v = maskValues(redactExecutionText(v.get_ref<const std::string&>()), vault, kVaultRedacted);
  } else if (v.is_array()) {
    for (OJson& e : v) walkContext(e, vault, images);
  } else if (v.is_object()) {
    auto type = v.find("type");
    auto source = v.find("source");
    // An image becomes a data URL when its source is base64, otherwise its plain URL is used. The
    // block left behind carries the number of images so far, so the third image is attachment 3
    // and also the third entry of the list.
    if (type != v.end() && *type == "image" && source != v.end() && source->is_object()) {
      std::string url;
      if (source->value("type", OJson()) == "base64") {
        url = "data:" + source->value("media_type", std::string()) + ";base64," +
              source->value("data", std::string());
      } else if (auto u = source->find("url"); u != source->end() && u->is_string()) {
        url = u->get<std::string>();
      }
      if (!url.empty()) {
        images.push_back(std::move(url));
        v = OJson{{"type", "image"}, {"attachment", images.size()}};
      }
      return;
    }
    for (auto& [k, e] : v.items()) walkContext(e, vault, images);
  }
}

// An empty text passes, so callers check the length themselves.
bool isLowerHex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The service's request ids: an 8-character prefix and 32 lower-case hexadecimal digits.
bool serviceRequestID(std::string_view id) { return id.size() == 40 && isLowerHex(id.substr(8)); }

// Letters, digits and four punctuation marks, at most 160 bytes. An empty name passes too.
bool modelToken(std::string_view s) {
  if (s.size() > 160) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

// At most limit bytes of the body; the rest is left unread.
Result<std::string> readUpTo(http::ResponseBody& body, std::size_t limit) {
  std::string out;
  std::array<char, 16 * 1024> buf{};
  while (out.size() < limit) {
    // The last read shrinks to what is left of the limit, so the result never exceeds it. A read
    // error discards the bytes gathered so far.
    const std::size_t want = std::min(buf.size(), limit - out.size());
    const std::size_t n = TRY(body.read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// An absent member gives an empty text while a null one gives "null", which lets helperJSONType
// tell "missing" from "null".
std::string rawOf(const OJson& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? std::string() : dumpJSON(*it);
}

// An absent or null count leaves the output as it was. A number with a fraction, such as 12.5, is
// an error.
Status readCount(const OJson& obj, std::string_view key, std::int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return failf("{} is not an integer", key);
  out = it->get<std::int64_t>();
  return {};
}

// One shared error for each shape fault, so its text does not tell which member was wrong.
const Error& malformedEnvelope() {
  static const Error e("invalid helper response: malformed response envelope");
  return e;
}

// The answer envelope, as far as the checks read it.
struct Envelope {
  std::string model;
  bool hasChoice = false;
  std::string finishReason;
  std::string content;  // raw JSON, "" when absent
  std::string refusal;  // raw JSON, "" when absent
};

// Members may be absent or null, but one of the wrong type makes the whole envelope malformed.
// Token counts go straight into the diagnostics and stay there even if a later member fails.
Result<Envelope> decodeEnvelope(std::string_view body, HelperDiagnostics& diag) {
  auto parsed = parseOrderedJSON(body);
  if (!parsed || !parsed->is_object()) return fail(malformedEnvelope());
  const OJson& j = *parsed;
  Envelope env;
  if (auto m = j.find("model"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return fail(malformedEnvelope());
    env.model = m->get<std::string>();
  }
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    if (!u->is_object()) return fail(malformedEnvelope());
    if (!readCount(*u, "prompt_tokens", diag.promptTokens) ||
        !readCount(*u, "completion_tokens", diag.outputTokens))
      return fail(malformedEnvelope());
    if (auto d = u->find("completion_tokens_details"); d != u->end() && !d->is_null()) {
      if (!d->is_object() || !readCount(*d, "reasoning_tokens", diag.reasoningTokens))
        return fail(malformedEnvelope());
    }
  }
  // Missing or empty choices are no error here; hasChoice stays false and the caller reports it
  // with its own message.
  auto choices = j.find("choices");
  if (choices != j.end() && !choices->is_null()) {
    if (!choices->is_array()) return fail(malformedEnvelope());
    if (!choices->empty()) {
      const OJson& first = choices->front();
      if (!first.is_object()) return fail(malformedEnvelope());
      env.hasChoice = true;
      if (auto f = first.find("finish_reason"); f != first.end() && !f->is_null()) {
        if (!f->is_string()) return fail(malformedEnvelope());
        env.finishReason = f->get<std::string>();
      }
      if (auto m = first.find("message"); m != first.end() && !m->is_null()) {
        if (!m->is_object()) return fail(malformedEnvelope());
        // Kept as raw JSON so that the caller can report the content's type before decoding it.
        env.content = rawOf(*m, "content");
        env.refusal = rawOf(*m, "refusal");
      }
    }
  }
  return env;
}

// Maps an unknown reason to "other", so free text from the service does not get into the
// diagnostics. An absent reason stays empty.
std::string finishOf(std::string_view reason) {
  for (std::string_view known : {"stop", "length", "tool_calls", "function_call", "content_filter", ""}) {
    if (reason == known) return std::string(reason);
  }
  return "other";
}

bool usableEndpoint(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return !host.empty() && host.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string redactSubagentReport(std::string_view sessionKey, std::string_view text) {
  return maskValues(redactExecutionText(text), vaultSecrets(sessionKey, 3), kVaultRedacted);
}

// Works like redactSubagentReport on many texts in place, but reads the vault once for all of
// them. Null pointers and empty texts are skipped.
void redactSubagentReports(std::string_view sessionKey, const std::vector<std::string*>& texts) {
  const std::vector<std::string> vault = vaultSecrets(sessionKey, 3);
  for (std::string* t : texts) {
    if (t && !t->empty()) *t = maskValues(redactExecutionText(*t), vault, kVaultRedacted);
  }
}

// Numbers start at 1 and match the attachment numbers in the context, because images are left out
// from the first one on.
std::string helperOmittedImage(std::int64_t n) {
  return fmt::format(
      "Context image attachment {} omitted to fit the helper request size limit. It remains in the "
      "conversation; do not infer its contents. Subsequent images keep their original attachment numbers.",
      n);
}

// Gives the text the user wrote, or an empty text for other roles and shapes. Text parts are
// joined with line breaks.
std::string helperUserText(const OJson& entry) {
  if (!entry.is_object() || entry.value("role", OJson()) != "user") return {};
  auto content = entry.find("content");
  if (content == entry.end()) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array()) return {};
  std::vector<std::string> texts;
  for (const OJson& part : *content) {
    if (!part.is_object()) continue;
    const OJson type = part.value("type", OJson());
    // Tool results also travel under the user role; one such part means the entry is not a request
    // by the user, so its text parts are dropped too.
    if (type == "tool_result") return {};
    if (type == "text") {
      if (auto t = part.find("text"); t != part.end() && t->is_string()) texts.push_back(t->get<std::string>());
    }
  }
  return join(texts, "\n");
}

// Only the first character is looked at, which is enough because the input was written by dumpJSON
// from a parsed value.
std::string helperJSONType(std::string_view raw) {
  const std::string_view t = trimSpace(raw);
  if (t.empty()) return "missing";
  switch (t.front()) {
    case '"': return "string";
    case '[': return "array";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    case '{': return "object";
    default: return "number";
  }
}

std::string helperExcerpt(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return std::string(text);
  // The 24 bytes taken off each half make room for the 48-byte marker: a cap of 32768 gives two
  // halves of 16360, and 32720 + 48 is the cap again. A cut text is therefore always shorter than
  // its source, which callers use to detect a cut. The cap must be at least 48, or the subtraction
  // wraps around.
  const std::size_t half = cap / 2 - 24;
  const std::string_view head = cutBytes(text, half);
  std::size_t tailStart = text.size() - half;
  // A tail that would begin inside a character begins after it.
  while (tailStart < text.size() && (static_cast<unsigned char>(text[tailStart]) & 0xC0) == 0x80) ++tailStart;
  std::string out(head);
  out += kExcerptMarker;
  out += text.substr(tailStart);
  return out;
}

// The context document is serialised and then stored as a string in the first text part, so its
// contents end up escaped twice. A message that cannot be converted fails the whole request.
Result<std::string> plimboHelperRequest(std::string_view sessionKey, std::string_view agentContext,
                                        const std::vector<Message>& messages, std::string_view systemText,
                                        int maxTokens) {
  OJson doc;
  doc["agent_context"] = std::string(agentContext);
  OJson list = OJson::array();
  for (const Message& m : messages) list.push_back(TRY(toJSON(m)));
  doc["messages"] = std::move(list);

  std::vector<std::string> images;
  // Masking runs on the tree, before serialisation: a secret holding a quote or a line break would
  // no longer match once escaped.
  walkContext(doc, vaultSecrets(sessionKey, 3), images);

  OJson parts = OJson::array();
  parts.push_back({{"type", "text"}, {"text", std::string(kHelperContextPrefix) + dumpJSON(doc)}});
  // The parts keep the order of the list, so attachment numbers in the context point to the right
  // image.
  for (std::string& url : images) {
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
  }
  OJson req;
  req["model"] = kHelperModel;
  req["reasoning_effort"] = "low";
  req["max_tokens"] = maxTokens;
  // The answer then comes as one JSON body, which is what decodeEnvelope expects.
  req["stream"] = false;
  req["messages"] = OJson::array({{{"role", "system"}, {"content", std::string(systemText)}},
                                  {{"role", "user"}, {"content", std::move(parts)}}});
  return dumpJSON(req);
}

// Gives up content in steps and stops as soon as the request fits: images, then the oldest
// messages, with the agent context and the final answer shortened only if the final answer alone
// is still too much. The counts in the output are set on failure too, as far as the work got.
Status fitHelperRequest(std::string_view body, HelperFit& out) {
  out = HelperFit{};
  out.originalBytes = out.requestBytes = static_cast<std::int64_t>(body.size());
  if (fits(body.size())) {
    out.body = std::string(body);
    return {};
  }
  // Bodies come from plimboHelperRequest, so the parser's own checks suffice here; a failed
  // parse yields a discarded value, which is no object.
  OJson req = OJson::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!req.is_object()) return fail("Invalid helper request");
  auto msgs = req.find("messages");
  if (msgs == req.end() || !msgs->is_array()) return fail("Invalid helper messages");

  // Records the size of each attempt, so a later failure still reports the last one measured.
  auto measure = [&](std::string s) {
    out.requestBytes = static_cast<std::int64_t>(s.size());
    return s;
  };

  // Images go first, oldest first, one at a time.
  OJson* contextPart = nullptr;
  // One pass both replaces images and remembers the context part. The pointer stays valid because
  // parts are overwritten in place and the array never grows.
  for (OJson& m : *msgs) {
    if (!m.is_object()) continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    for (OJson& part : *content) {
      if (!part.is_object()) continue;
      const OJson type = part.value("type", OJson());
      if (type == "text") {
        auto text = part.find("text");
        if (text != part.end() && text->is_string() &&
            text->get_ref<const std::string&>().starts_with(kHelperContextPrefix))
          contextPart = &part;
      } else if (type == "image_url") {
        // The note takes the image's place in the list. With two of three images left out, notes 1
        // and 2 stand before the remaining image, which is still attachment 3.
        ++out.omittedImages;
        part = OJson{{"type", "text"}, {"text", helperOmittedImage(out.omittedImages)}};
        std::string s = measure(dumpJSON(req));
        if (fits(s.size())) {
          out.body = std::move(s);
          return {};
        }
      }
    }
  }
  // Reached only when the request is still too large with no image left.
  if (!contextPart) return fail("Helper request exceeds the size limit and has no reducible context");

  OJson doc = OJson::parse(std::string_view(contextPart->at("text").get_ref<const std::string&>())
                               .substr(kHelperContextPrefix.size()),
                           nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return fail("Invalid helper context");
  // The context text is not needed any more; the layout replaces it.
  (*contextPart)["text"] = "";
  auto docMessages = doc.find("messages");
  if (docMessages == doc.end() || !docMessages->is_array() || docMessages->empty())
    return fail("Oversized helper context has no final answer");
  std::vector<OJson> entries;
  entries.reserve(docMessages->size());
  // Moving the entries out leaves empty values in the document; the layout step overwrites that
  // member.
  for (OJson& e : *docMessages) entries.push_back(std::move(e));
  const std::size_t n = entries.size();
  {
    // The final answer is the one message that is never left out, and its content may be shortened
    // later, so it must be a string.
    const OJson& final = entries.back();
    if (!final.is_object() || final.value("role", OJson()) != "assistant" || !final.contains("content") ||
        !final.at("content").is_string())
      return fail("Oversized helper context has no saved final answer");
  }

  // The trimming members go last, in this order, whatever the document held before.
  doc.erase("omitted_message_count");
  doc.erase("text_excerpted");
  doc["helper_context_note"] = kContextNote;
  // Starts before the final answer and goes back to the newest entry with user text. With three
  // entries it looks at index 1, then 0; with one entry it does not run. The copy keeps the
  // request in the context even when its own message is left out.
  for (std::size_t i = n - 1; i-- > 0;) {
    const std::string text = helperUserText(entries[i]);
    if (text.empty()) continue;
    std::string excerpt = helperExcerpt(text, kUserRequestCap);
    out.textExcerpted |= excerpt.size() != text.size();
    doc["latest_user_request"] = std::move(excerpt);
    break;
  }

  // The request is laid out once in pieces that stay the same whichever oldest entries are left
  // out, so each candidate's size is a sum of the bytes it would send and only the chosen one is
  // put together. The entries are serialised and escaped (the document travels as a string) one
  // by one; escaping a concatenation is concatenating the escaped pieces.
  const std::string prefix(kHelperContextPrefix);
  std::vector<std::string> escapedEntries(n);
  for (std::size_t i = 0; i < n; ++i) escapedEntries[i] = escapedText(dumpJSON(entries[i]));
  struct Layout {
    std::string head;  // the request up to the first entry
    std::string mid;   // after the entries, up to the omitted count
    std::string tail;  // after the count
  } layout;
  // Random, so the marker strings cannot practically occur in the conversation and a search finds
  // exactly the places set below.
  const std::string mark = randomHex(16);
  // Serialises the document and the request with marker strings in place of the messages, the
  // count and the context text, then cuts both at the markers. It must run again whenever the
  // document or textExcerpted changes.
  auto lay = [&]() -> Status {
    doc["messages"] = "M" + mark;
    doc["omitted_message_count"] = "N" + mark;
    doc["text_excerpted"] = out.textExcerpted;
    const std::string d = dumpJSON(doc);
    // The quotes belong to the markers: an array and a number replace the first two, and head and
    // tail put back the quotes around the context text.
    const std::string m = "\"M" + mark + "\"", c = "\"N" + mark + "\"", t = "\"T" + mark + "\"";
    const std::size_t mAt = d.find(m), cAt = d.find(c);
    (*contextPart)["text"] = "T" + mark;
    const std::string r = dumpJSON(req);
    const std::size_t tAt = r.find(t);
    // The count must follow the messages, or the middle piece would have a negative length.
    if (mAt == std::string::npos || cAt == std::string::npos || cAt < mAt || tAt == std::string::npos)
      return fail("Invalid helper context");
    // Document pieces are escaped once more because they sit inside a string of the request;
    // brackets, commas and digits need no escaping and are added as they are.
    layout.head = r.substr(0, tAt) + "\"" + escapedText(prefix + d.substr(0, mAt)) + "[";
    layout.mid = "]" + escapedText(d.substr(mAt + m.size(), cAt - mAt - m.size()));
    layout.tail = escapedText(d.substr(cAt + c.size())) + "\"" + r.substr(tAt + t.size());
    return {};
  };
  // The extra last element is zero, so the sum can start from the end without a special case.
  std::vector<std::size_t> after(n + 1, 0);  // bytes of the escaped entries from i on
  auto sum = [&] {
    for (std::size_t i = n; i-- > 0;) after[i] = after[i + 1] + escapedEntries[i].size();
  };
  // Size of the request with the first "from" entries left out. With five entries and from = 2
  // that is entries 2 to 4, two commas and one digit for the count. "from" must be below n, or the
  // comma count wraps around.
  auto sizeFrom = [&](std::size_t from) {
    const std::size_t bytes = layout.head.size() + after[from] + (n - from - 1) + layout.mid.size() +
                              std::to_string(from).size() + layout.tail.size();
    out.requestBytes = static_cast<std::int64_t>(bytes);
    return bytes;
  };
  TRY(lay());
  sum();

  // Tries the smallest layout first, with the final answer as the only message. If even that is
  // too large, leaving out messages cannot help and the long texts are shortened.
  if (!fits(sizeFrom(n - 1))) {
    if (auto ac = doc.find("agent_context"); ac != doc.end() && ac->is_string()) {
      std::string cut = helperExcerpt(ac->get_ref<const std::string&>(), kUserRequestCap);
      if (cut.size() != ac->get_ref<const std::string&>().size()) {
        out.textExcerpted = true;
        *ac = std::move(cut);
      }
    }
    OJson& finalContent = entries.back()["content"];
    std::string cut = helperExcerpt(finalContent.get_ref<const std::string&>(), kFinalAnswerCap);
    if (cut.size() != finalContent.get_ref<const std::string&>().size()) {
      out.textExcerpted = true;
      finalContent = std::move(cut);
      // The escaped copy and the sums were made from the longer answer and would give a wrong size
      // and send the old text.
      escapedEntries.back() = escapedText(dumpJSON(entries.back()));
      sum();
    }
    TRY(lay());
    if (!fits(sizeFrom(n - 1))) return fail("Helper request exceeds the size limit even with bounded context");
  }

  // Finds the fewest oldest entries to leave out. Each one left out saves at least its comma and
  // one byte while the count grows by at most one digit, so sizes never rise and halving works; n
  // - 1 is known to fit. If 2 of 5 must go: 2 fits, 1 does not, and the search ends at 2.
  std::size_t lo = 0, hi = n - 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits(sizeFrom(mid))) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // Computed again because the last candidate tried may not be the chosen one, and sizeFrom also
  // sets the reported size.
  const std::size_t bytes = sizeFrom(lo);
  std::string sent = layout.head;
  sent.reserve(bytes);
  for (std::size_t i = lo; i < n; ++i) {
    if (i > lo) sent += ',';
    sent += escapedEntries[i];
  }
  sent += layout.mid;
  sent += std::to_string(lo);
  sent += layout.tail;
  // Guards the sum against the assembled bytes; a change to the layout that misses one of the two
  // stops here.
  KELTO_CHECK(sent.size() == bytes);
  out.body = std::move(sent);
  out.omittedMessages = static_cast<std::int64_t>(lo);
  return {};
}

std::string HelperHTTPError::text() const {
  if (!affinityCode.empty()) return fmt::format("{} returned HTTP {} [code={}]", kHelperModel, status, affinityCode);
  return fmt::format("{} returned HTTP {}", kHelperModel, status);
}

std::string HelperDiagnostics::String() const {
  return fmt::format(
      "request_id={} model={} http={} finish={} content_type={} content_bytes={} prompt_tokens={} "
      "output_tokens={} reasoning_tokens={} refused={} elapsed_ms={} original_bytes={} request_bytes={} "
      "omitted_images={} omitted_messages={} text_excerpted={}",
      quote(requestID), quote(model), httpStatus, quote(finish), quote(contentType), contentBytes, promptTokens,
      outputTokens, reasoningTokens, refused, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
      originalBytes, requestBytes, omittedImages, omittedMessages, textExcerpted);
}

// Redacts the line but keeps a request id of the service's shape, which is taken out first and put
// back afterwards so that redaction cannot alter it. An id of another shape is redacted with the
// rest.
std::string HelperDiagnostics::safeString(std::string_view sessionKey) const {
  if (!serviceRequestID(requestID)) return redactSubagentReport(sessionKey, String());
  std::string kept = requestID;
  const auto cfg = config();
  bool secret = false;
  for (const std::string* s : {&cfg->anthropicKey, &cfg->openaiKey, &cfg->openaiCompatKey, &cfg->gatewayToken}) {
    // The length test also skips keys that are not set: an empty key would be found in every id
    // and hide it.
    if (s->size() > 7 && kept.find(*s) != std::string::npos) secret = true;
  }
  for (const std::string& v : vaultSecrets(sessionKey, 3)) {
    if (kept.find(v) != std::string::npos) secret = true;
  }
  if (secret) kept = "[REDACTED]";
  HelperDiagnostics blank = *this;
  blank.requestID.clear();
  std::string line = redactSubagentReport(sessionKey, blank.String());
  // Must match how String prints an empty id; if it is not found, the line goes out without the
  // id.
  constexpr std::string_view kEmptyID = "request_id=\"\"";
  if (auto at = line.find(kEmptyID); at != std::string::npos) {
    line.replace(at, kEmptyID.size(), "request_id=\"" + kept + "\"");
  }
  return line;
}

// Returns the helper's text only for status 200, a first choice, no refusal, a "stop" finish and
// string content. An empty string is a valid answer and is left to the caller.
Result<std::string> requestFollowupDetailed(const Context& ctx, std::string_view endpoint, std::string_view key,
                                            std::string_view body, HelperDiagnostics& diag) {
  const auto start = std::chrono::steady_clock::now();
  // Sets the elapsed time on each return path. Declared first, it is destroyed last, so closing
  // the response is included.
  struct Elapsed {
    HelperDiagnostics& diag;
    std::chrono::steady_clock::time_point start;
    ~Elapsed() { diag.elapsed = std::chrono::steady_clock::now() - start; }
  } elapsed{diag, start};

  HelperFit fit;
  Status fitted = fitHelperRequest(body, fit);
  // Copied before the result is checked, so a request that could not be shrunk still reports its
  // sizes.
  diag.originalBytes = fit.originalBytes;
  diag.requestBytes = fit.requestBytes;
  diag.omittedImages = fit.omittedImages;
  diag.omittedMessages = fit.omittedMessages;
  diag.textExcerpted = fit.textExcerpted;
  if (!fitted) return fail(fitted.error());

  if (!usableEndpoint(endpoint)) return fail("invalid helper endpoint");
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(endpoint);
  req.headers.set("Authorization", "Bearer " + std::string(key));
  req.headers.set("Content-Type", "application/json");
  req.body = std::move(fit.body);
  req.options.timeout = kHelperTimeout;
  // A redirect is not followed but treated as any status other than 200, so the key and the
  // conversation go to the configured endpoint only.
  req.options.followRedirects = false;

  std::shared_ptr<http::Transport> transport = http::defaultTransport();
  // Wrapped only if the default transport is not already of this kind, which avoids a second
  // layer.
  if (!isPlimboMetaTransport(transport)) transport = plimboMetaTransport(std::move(transport));
  auto resp = transport->roundTrip(ctx, std::move(req));
  if (!resp) {
    // This error is passed on unchanged so that callers can recognise it; other transport errors
    // become one general message without their details.
    if (errorIs(resp.error(), errPlimboConversationIdentity())) return fail(resp.error());
    return fail("helper request failed");
  }
  // Closes the body on each return from here on, including the early ones; a response may come
  // without a body.
  struct Closer {
    http::ClientResponse& r;
    ~Closer() {
      if (r.body) r.body->close();
    }
  } closer{*resp};

  // Set before the status is looked at, so that failed calls can be traced by their id as well.
  diag.requestID = modelRequestID(resp->headers);
  diag.httpStatus = resp->status;
  if (resp->status != 200) {
    std::string errBody;
    if (resp->body) {
      // If the read fails the text stays empty and the hints can come from the headers alone.
      if (auto read = readUpTo(*resp->body, kErrorBodyLimit)) errBody = std::move(*read);
    }
    const ModelErrorHints hints = modelErrorHintsFrom(errBody, &resp->headers);
    HelperHTTPError detail{.status = resp->status};
    if (std::ranges::find(kAffinityCodes, hints.code) != std::end(kAffinityCodes)) {
      detail.affinityCode = hints.code;
      // The six codes are the service's transient refusals unless it says otherwise.
      detail.retryHint = hints.retryable.value_or(true);
    }
    // Taken before the detail is moved into the error.
    const std::string text = detail.text();
    return fail(Error(text).withDetail(std::move(detail)));
  }

  std::string answer;
  // Without a body the answer stays empty and is then rejected as a malformed envelope.
  if (resp->body) {
    auto read = resp->body->readAll(kAnswerLimit);
    if (!read) return fail(malformedEnvelope());
    answer = std::move(*read);
  }
  Envelope env = TRY(decodeEnvelope(answer, diag));
  // A name with other characters is left out of the diagnostics, but the answer is still used.
  if (modelToken(env.model)) diag.model = env.model;
  if (!env.hasChoice) return fail("invalid helper response: no choices");

  diag.finish = finishOf(env.finishReason);
  diag.contentType = helperJSONType(env.content);
  const std::string_view refusal = trimSpace(env.refusal);
  // An absent, null or empty refusal counts as none; other values, of whatever type, mean the
  // model refused.
  diag.refused = !refusal.empty() && refusal != "null" && refusal != "\"\"";
  std::optional<std::string> text;
  if (diag.contentType == "string") {
    if (auto decoded = parseJSON(env.content); decoded && decoded->is_string()) {
      text = decoded->get<std::string>();
      // Counts the decoded text in bytes, not the escaped JSON.
      diag.contentBytes = static_cast<std::int64_t>(text->size());
    }
  }
  // The diagnostics are complete by now, so the order only decides which message wins: a refusal
  // before an unfinished answer, and that before content of the wrong type.
  if (diag.refused) return fail("helper refused to prepare the summary");
  if (diag.finish != "stop") return fail("helper did not finish its sentence");
  if (!text) return fail("invalid helper response: content is not a string");
  return std::move(*text);
}

}  // namespace kelto
