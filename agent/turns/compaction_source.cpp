// The compaction source text and the reading of earlier summaries.
#include "turns/compaction_source.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/chat_images.hpp"
#include "session/tool_result_carrier.hpp"
#include "turns/fenced_code.hpp"

namespace kelto {
namespace {

// Prepares the text from which a history summary is written and takes earlier summaries apart so
// they can be carried forward. splitPriorSummaries separates old summaries into a ledger and a
// task anchor, and taskAnchor decides whether the task's wording must be kept again. compactSource
// renders the rows to be summarised, with image data cut out and fenced code pulled into numbered
// blocks, and picks the blocks to preserve verbatim within a byte budget.
constexpr std::size_t kMinImageData = 200;
constexpr std::size_t kMaxPreserved = 12;
constexpr std::size_t kAnchorChars = 4000;
constexpr std::string_view kImageOmitted = "[image data omitted]";
constexpr std::string_view kCheckpointCut = "\n[Execution checkpoint";
constexpr std::string_view kCodeCut = "\n\nPreserved code and commands";

// Null when the content is not a plain string. isSummaryRow is true only for plain text, so code
// behind that check may dereference the result.
const std::string* textOf(const Message& m) { return std::get_if<std::string>(&m.content); }

bool isSummaryRow(const Message& m) {
  const std::string* text = textOf(m);
  return text && text->size() >= kSummaryPrefix.size() && text->starts_with(kSummaryPrefix);
}

std::string_view cutAt(std::string_view s, std::string_view marker) {
  const auto at = s.find(marker);
  return at == std::string_view::npos ? s : s.substr(0, at);
}

bool isImageMime(const nlohmann::json& v) {
  return v.is_string() && toLowerASCII(v.get_ref<const std::string&>()).starts_with("image/");
}

// Walks text that checkValidJSON accepted and notes the spans of image data strings, so that
// they can be cut out without re-encoding anything else.
class ImageDataScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner. The walk relies on valid JSON: most
  // reads of s_[i_] have no bounds check of their own.
  explicit ImageDataScanner(std::string_view text) : s_(text) {}

  // For one use per object, as it moves the spans out. Sorting is needed because an object notes
  // its own data after its nested objects, even when that data stands earlier in the text. Spans
  // are whole string tokens and so never overlap.
  std::vector<std::pair<std::size_t, std::size_t>> scan() {
    value();
    std::sort(spans_.begin(), spans_.end());
    return std::move(spans_);
  }

 private:
  // start and end delimit the value, quotes included, with end one past its last byte.
  struct Member {
    std::string key;
    std::size_t start = 0, end = 0;
  };

  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Starts on the opening quote and stops just past the closing one. A backslash skips two bytes,
  // so an escaped quote does not end the string.
  void skipString() {
    ++i_;
    while (s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    ++i_;
  }

  // A string token as its decoded value; a discarded value when it does not decode.
  nlohmann::json decoded(std::size_t start, std::size_t end) const {
    auto v = parseJSON(s_.substr(start, end - start));
    return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
  }

  // Leaves i_ just past the value, which object relies on to record where a member ends.
  void value() {
    space();
    const char c = s_[i_];
    if (c == '{') return object();
    if (c == '[') {
      ++i_;
      space();
      if (s_[i_] == ']') {
        ++i_;
        return;
      }
      for (;;) {
        value();
        space();
        // Consumes the comma or the closing bracket; in valid JSON nothing else can stand here.
        if (s_[i_++] != ',') return;
      }
    }
    if (c == '"') return skipString();
    while (i_ < s_.size() && std::string_view(",]} \t\n\r").find(s_[i_]) == std::string_view::npos) ++i_;
  }

  void object() {
    ++i_;
    space();
    if (s_[i_] == '}') {
      ++i_;
      return;
    }
    // All members are gathered before any is judged, since data may come before the media type
    // that marks it as an image.
    std::vector<Member> members;
    for (;;) {
      space();
      const std::size_t keyStart = i_;
      skipString();
      nlohmann::json key = decoded(keyStart, i_);
      space();
      ++i_;  // ':'
      space();
      // A key that does not decode becomes empty and so matches none of the names below.
      Member m{.key = key.is_string() ? key.get<std::string>() : std::string(), .start = i_};
      value();
      m.end = i_;
      members.push_back(std::move(m));
      space();
      if (s_[i_++] != ',') break;
    }
    // The last of duplicate keys is the one a decoder keeps.
    bool image = false;
    for (std::string_view mime : {"media_type", "mimeType", "mime_type"}) {
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key != mime) continue;
        if (s_[it->start] == '"' && isImageMime(decoded(it->start, it->end))) image = true;
        break;
      }
    }
    if (!image) return;
    for (const Member& m : members) {
      // Every member called data is noted, duplicates included, because the raw text would
      // otherwise keep the bytes of the earlier ones. The size is that of the decoded string, and
      // anything under 200 bytes stays.
      if (m.key != "data" || s_[m.start] != '"') continue;
      nlohmann::json data = decoded(m.start, m.end);
      if (data.is_string() && data.get_ref<const std::string&>().size() >= kMinImageData) {
        spans_.emplace_back(m.start, m.end);
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

}  // namespace

// Drops the first line, which carries the summary prefix, then cuts at the earliest of the
// sections that follow the ledger. Marker lines are removed as well, so they do not pile up when
// ledgers are joined and summarised again. A summary of a single line has no ledger.
std::string ledgerText(std::string_view summary) {
  const auto nl = summary.find('\n');
  if (nl == std::string_view::npos) return "";
  std::string_view rest = summary.substr(nl + 1);
  rest = cutAt(rest, "\n[Current task as the user stated it — verbatim]");
  rest = cutAt(rest, kCheckpointCut);
  rest = cutAt(rest, kCodeCut);
  std::vector<std::string> kept;
  for (std::string& line : split(rest, "\n")) {
    const std::string_view t = trimSpace(line);
    if (t == kLedgerMarker || t == kLaterMarker) continue;
    kept.push_back(std::move(line));
  }
  return std::string(trimSpace(join(kept, "\n")));
}

std::string anchorText(std::string_view summary) {
  const auto at = summary.find(kAnchorMarker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = summary.substr(at + kAnchorMarker.size());
  rest = cutAt(rest, kCheckpointCut);
  rest = cutAt(rest, kCodeCut);
  return std::string(trimSpace(rest));
}

PriorSummaries splitPriorSummaries(const std::vector<Message>& rows) {
  PriorSummaries out;
  std::vector<std::string> parts;
  for (const Message& m : rows) {
    if (!isSummaryRow(m)) {
      out.others.push_back(m);
      continue;
    }
    if (std::string ledger = ledgerText(*textOf(m)); !ledger.empty()) parts.push_back(std::move(ledger));
    // Ledgers add up in row order, but a later anchor replaces an earlier one, so the rows must
    // come oldest first for the latest task to win.
    if (std::string anchor = anchorText(*textOf(m)); !anchor.empty()) out.anchor = std::move(anchor);
  }
  out.ledger = join(parts, "\n\n");
  return out;
}

bool isTaskStatement(const Message& row) {
  const std::string* text = textOf(row);
  if (row.role != "user" || !text || text->starts_with(kSummaryPrefix)) return false;
  // Tool results can be stored under the user role, and they are no statement of a task.
  if (isToolResultCarrier(row.localID, row.role, row.content)) return false;
  const std::string_view trimmed = trimSpace(*text);
  // Length is counted in characters, not bytes. A short reply such as "yes, go on" does not count,
  // nor does text that opens with a bracket.
  return !trimmed.starts_with('[') && runeCount(trimmed) >= 40;
}

std::string taskAnchor(const std::vector<Message>& summarised, const std::vector<Message>& kept,
                       const std::string& priorAnchor) {
  // If a row that stays in the history still states the task, a second copy in the summary is not
  // needed.
  if (std::ranges::any_of(kept, isTaskStatement)) return "";
  // Searches from the newest row back, so the latest statement wins. The prior anchor is used only
  // when there is none, which carries the task through repeated compactions.
  for (auto it = summarised.rbegin(); it != summarised.rend(); ++it) {
    if (!isTaskStatement(*it)) continue;
    const std::string_view trimmed = trimSpace(*textOf(*it));
    if (runeCount(trimmed) > kAnchorChars) return truncateRunes(trimmed, kAnchorChars) + "…";
    return std::string(trimmed);
  }
  return priorAnchor;
}

std::map<std::int64_t, std::string> compactImageNotes(const std::string& session,
                                                      const std::vector<Message>& span) {
  std::map<std::int64_t, std::string> out;
  auto db = agentDB();
  if (!db || span.empty()) return out;
  // Bounded only above, by the last row's id, so the span must be in ascending order. Notes for
  // rows before the span may be read too; they do no harm, as compactSource looks them up by row
  // id.
  auto rows = db->query(Context::background(),
                        "SELECT id, image_path FROM conversations WHERE session_key=? AND id<=? AND "
                        "COALESCE(image_path,'')!=''",
                        dbArgs(session, span.back().localID));
  if (!rows) return out;
  while (rows->next()) {
    std::int64_t id = 0;
    std::string path;
    if (!rows->scan(id, path)) continue;
    const std::vector<std::string> names = chatImageNames(path);
    if (!names.empty()) out[id] = join(names, ", ");
  }
  // A read that broke off keeps the notes read so far.
  return out;
}

// Works on a parsed value in place, where stripInlineImageData works on text. Returns whether
// anything was replaced, at any depth.
bool omitImageJSONData(nlohmann::json& value) {
  bool changed = false;
  if (value.is_array()) {
    // The call must stand left of ||. The other way round, the first change would stop the
    // remaining items from being visited; the same holds for the members below.
    for (auto& item : value) changed = omitImageJSONData(item) || changed;
    return changed;
  }
  if (!value.is_object()) return false;
  bool image = false;
  for (const char* mime : {"media_type", "mimeType", "mime_type"}) {
    if (auto it = value.find(mime); it != value.end() && isImageMime(*it)) image = true;
  }
  if (auto it = value.find("data"); image && it != value.end() && it->is_string() &&
                                    it->get_ref<const std::string&>().size() >= kMinImageData) {
    *it = std::string(kImageOmitted);
    changed = true;
  }
  for (auto& [key, member] : value.items()) changed = omitImageJSONData(member) || changed;
  return changed;
}

std::string stripInlineImageData(std::string_view text) {
  // Nothing this short can hold image data of the minimum size.
  if (text.size() < kMinImageData) return std::string(text);
  std::string out(text);
  if (checkValidJSON(text)) {
    // The original text is spliced rather than parsed and written back, so key order, spacing and
    // number formats outside the cuts stay exactly as they were.
    const auto spans = ImageDataScanner(text).scan();
    if (!spans.empty()) {
      out.clear();
      std::size_t at = 0;
      for (const auto& [start, end] : spans) {
        out.append(text.substr(at, start - at));
        // A span includes the quotes of the string it replaces, so they are put back to keep the
        // JSON valid.
        out += '"';
        out += kImageOmitted;
        out += '"';
        at = end;
      }
      out.append(text.substr(at));
    }
  }
  // Also runs after the JSON pass, since a data URL can sit inside any string. The media type
  // prefix is kept, and at least 200 base64 characters are required. Built once and kept for the
  // life of the process.
  static const RE2* dataURL =
      new RE2(R"((data:image/[a-zA-Z0-9.+-]+;base64,)[A-Za-z0-9+/]{200,}={0,2})", RE2::Latin1);
  RE2::GlobalReplace(&out, *dataURL, R"(\1[image data omitted])");
  return out;
}

CompactionSource compactSource(const std::vector<Message>& span, std::size_t codeBudget,
                               const std::map<std::int64_t, std::string>& imageNotes) {
  CompactionSource out;
  std::vector<std::string> archived;
  for (const Message& row : span) {
    // A row whose content is not plain text gets an empty body, but its heading with role and
    // message id is still written.
    const std::string* raw = textOf(row);
    // Invalid bytes become U+FFFD, so that chunk cuts find character boundaries.
    std::string text = stripInlineImageData(toValidUTF8(raw ? *raw : std::string()));
    if (auto it = imageNotes.find(row.localID); it != imageNotes.end()) {
      text += "\n[Image attached by the user: " + it->second +
              " — kept in the conversation files, not in this summary]";
    }
    FencedCodeSplit split = stripFencedCode(text);
    // The number of blocks from earlier rows. Adding it makes block numbers unique over the span:
    // with base 3, this row's [code 2] becomes [archived code 5].
    const std::size_t base = archived.size();
    for (std::size_t n = split.code.size(); n >= 1; --n) {
      split.prose =
          replaceAll(split.prose, fmt::format("[code {}]", n), fmt::format("[archived code {}]", base + n));
    }
    const std::string role = toUpperASCII(row.role);
    // The summary's prose is left out here, but its code blocks still join archived below and
    // compete for preservation.
    if (isSummaryRow(row)) {
      out.text += fmt::format("{} (message {}): earlier summary, carried forward separately.\n\n", role,
                              row.localID);
    } else {
      out.text += fmt::format("{} (message {}):\n{}\n\n", role, row.localID, split.prose);
      for (std::size_t n = 0; n < split.code.size(); ++n) {
        out.text += fmt::format("[archived code {}]\n{}\n\n", base + n + 1, split.code[n]);
      }
    }
    for (std::string& block : split.code) archived.push_back(std::move(block));
  }

  std::set<std::string> seen;
  std::vector<std::size_t> taken;
  std::size_t total = 0;
  // Goes from the newest block to the oldest and stops at 12, so recent code has priority.
  for (std::size_t i = archived.size(); i-- > 0 && taken.size() < kMaxPreserved;) {
    // Of identical blocks only the newest is considered, even if that one is then too large.
    if (!seen.insert(sha256Hex(archived[i])).second) continue;
    const std::size_t size = fmt::formatted_size("[archived code {}]\n{}", i + 1, archived[i]);
    // Skips instead of stopping, so a smaller, older block can still fill the gap. With a budget
    // of 1000 and sizes 700, 500 and 200 from newest to oldest, the first and the third are taken.
    // The size includes the label line.
    if (total + size > codeBudget) continue;
    total += size;
    taken.push_back(i);
  }
  // Restores the order of the conversation after the selection from the newest end.
  std::sort(taken.begin(), taken.end());
  for (std::size_t i : taken) out.preserved.push_back(fmt::format("[archived code {}]\n{}", i + 1, archived[i]));
  // Added whenever fewer blocks are preserved than were found, so that the reader of the text
  // knows the code is incomplete.
  if (out.preserved.size() < archived.size()) {
    out.text +=
        "Some original code is in the history archive; preserve paths and purpose, do not invent missing "
        "code.\n";
  }
  return out;
}

}  // namespace kelto
