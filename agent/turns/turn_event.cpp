// JSON forms of turn events and activity records, and the frames of a turn stream.
#include "turns/turn_event.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A list of objects under key, each read by readOne; missing or null leaves the list empty.
template <class T, class F>
Status readObjects(const json& obj, const char* key, std::vector<T>& out, F readOne) {
  // A missing or null key returns before clear(), so the caller's list is left as it was. A
  // present array replaces the contents.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return failf("json: cannot unmarshal {} into field {} of type array", jsonKind(*it), quote(key));
  }
  out.clear();
  out.reserve(it->size());
  for (const json& e : *it) {
    // A null element becomes a default-constructed item instead of being skipped. The output
    // therefore has one item per array element, and decodeSSEEvent relies on this when it matches
    // images to injections by index.
    T item;
    if (!e.is_null()) {
      if (!e.is_object()) {
        return failf("json: cannot unmarshal {} into an element of field {}", jsonKind(e), quote(key));
      }
      TRY(readOne(e, item));
    }
    out.push_back(std::move(item));
  }
  return {};
}

Status readCall(const json& j, ActivityCall& c) {
  TRY(readField(j, "id", c.id));
  TRY(readField(j, "tool", c.tool));
  TRY(readField(j, "status", c.status));
  TRY(readField(j, "input", c.input));
  TRY(readField(j, "output", c.output));
  // Both numbers are read leniently: a value that is not an integer, such as 1.5 or "0", leaves
  // the optional empty and does not fail the whole record. A real 0 is kept as present.
  if (auto it = j.find("exit_code"); it != j.end() && it->is_number_integer()) c.exitCode = it->get<int>();
  if (auto it = j.find("duration_ms"); it != j.end() && it->is_number_integer()) {
    c.durationMs = it->get<std::int64_t>();
  }
  return {};
}

Status readBlock(const json& j, ActivityBlock& b) {
  TRY(readField(j, "kind", b.kind));
  TRY(readField(j, "text", b.text));
  TRY(readField(j, "superseded", b.superseded));
  TRY(readObjects(j, "calls", b.calls, readCall));
  return {};
}

// Errors from nested blocks and calls come up through readObjects and end the read with the first
// one. The half-filled record stays in turnActivityFromJSON, which returns the error in its place.
Status readActivity(const json& j, TurnActivity& a) {
  TRY(readField(j, "model_failure", a.modelFailure));
  TRY(readField(j, "id", a.id));
  TRY(readObjects(j, "blocks", a.blocks, readBlock));
  TRY(readField(j, "state", a.state));
  TRY(readField(j, "placement", a.placement));
  // A final text in the record wins, and then final_text_in_content is not even looked at. After
  // decoding, the record thus never has both a text of its own and the flag that points to the
  // content beside it.
  if (auto it = j.find("final_text"); it != j.end() && !it->is_null()) {
    std::string text;
    TRY(readField(j, "final_text", text));
    a.finalText = std::move(text);
  } else {
    TRY(readField(j, "final_text_in_content", a.finalTextInContent));
  }
  TRY(readField(j, "message_id", a.messageID));
  return {};
}

// The opaque values keep their key order, so they are taken from the ordered form of the text.
const ordered_json* opaqueValue(const ordered_json* ordered, const char* key) {
  // A null document is allowed and yields nothing, so decodeSSEEvent can call takeOpaque for every
  // card even when it skipped the ordered parse.
  if (ordered == nullptr || !ordered->is_object()) return nullptr;
  auto it = ordered->find(key);
  if (it == ordered->end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null value leaves `out` untouched; a found one is copied out of the parsed
// document, which is gone once decoding ends.
void takeOpaque(const ordered_json* ordered, const char* key, OpaqueJSON& out) {
  if (const ordered_json* v = opaqueValue(ordered, key)) out = *v;
}

Status readInjection(const json& j, InjectionEvent& in) {
  TRY(readField(j, "id", in.id));
  TRY(readField(j, "message_id", in.messageID));
  TRY(readField(j, "text", in.text));
  TRY(readField(j, "image_urls", in.imageURLs));
  TRY(readField(j, "image_url", in.imageURL));
  return {};
}

// Tells decodeSSEEvent whether the second, ordered parse is needed. The keys here must cover the
// takeOpaque calls there: a card key missing from this list would be dropped without an error
// whenever no other listed key is in the event.
bool hasOpaqueKey(const json& obj) {
  static constexpr const char* kKeys[] = {"round_request", "delivery", "user_request", "secret", "template"};
  for (const char* k : kKeys) {
    if (auto it = obj.find(k); it != obj.end() && !it->is_null()) return true;
  }
  if (auto it = obj.find("injections"); it != obj.end() && it->is_array()) {
    for (const json& e : *it) {
      // The contains() test has to come first, because operator[] on a const object must not be
      // used with a key that is absent.
      if (e.is_object() && e.contains("images") && !e["images"].is_null()) return true;
    }
  }
  return false;
}

constexpr std::size_t kPieceBytes = 64 * 1024;

// Valid UTF-8 escaped as dumpJSON escapes it: quote, backslash and control characters only.
void escapeValid(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the run not yet copied. Ordinary bytes only move `i` on, and the run is appended in
  // one go when an escape is due. For a"b the steps are: append a, append the escaped quote, set
  // `plain` to 2, and append b after the loop.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.substr(plain));
}

// Writes JSON text to a sink in pieces of about kPieceBytes, in the key order and with the
// omission rules of the records above. Texts are escaped a piece at a time, each piece cut at the
// start of a character, so a long text is never copied whole.
class PieceWriter {
 public:
  // Keeps a reference to the sink, not a copy, so the std::function must outlive the writer. A
  // lambda given directly to this constructor would be converted to a temporary that dies at the
  // end of the statement.
  explicit PieceWriter(const JSONPieceSink& sink) : sink_(sink) {}
  // A copied writer would hold the same unsent bytes, and both destructors would send them.
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  // The last piece leaves here, so the output is complete only after the writer is destroyed.
  // Destructors are noexcept, so a sink that throws during this flush terminates the program.
  ~PieceWriter() { flush(); }

  void raw(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kPieceBytes) flush();
  }

  // Writes a quoted JSON string. The closing quote goes through raw(), so an empty text comes out
  // as two quotes with no pass through the loop.
  void text(std::string_view s) {
    raw("\"");
    while (!s.empty()) {
      std::size_t n = std::min(s.size(), kPieceBytes);
      // s[n] is the first byte after the cut; if it is a continuation byte (10xxxxxx), the cut
      // would split a character. With a four-byte character starting at 65534, n goes from 65536
      // to 65535 to 65534 and stops at the lead byte. Three steps are enough for valid UTF-8, and
      // the limit keeps n well above zero on a long run of stray continuation bytes, so the loop
      // always advances.
      for (int back = 0; back < 3 && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back)
        --n;
      const std::string_view piece = s.substr(0, n);
      if (validUTF8(piece)) {
        escapeValid(piece, buf_);
      } else {
        // Invalid bytes become U+FFFD as dumpJSON writes them; rare, so the copy does not matter.
        const std::string quoted = dumpJSON(nlohmann::json(std::string(piece)));
        // dumpJSON returns the piece with its own quotes. They are cut off because text() writes
        // one pair around all the pieces.
        buf_.append(std::string_view(quoted).substr(1, quoted.size() - 2));
      }
      if (buf_.size() >= kPieceBytes) flush();
      s.remove_prefix(n);
    }
    raw("\"");
  }

  // Small values (numbers, cards) as dumpJSON writes them.
  void value(const ordered_json& v) { raw(dumpJSON(v)); }

  // `content`: the text beside the record that stands for a final text it does not hold.
  void activity(const TurnActivity& a, const std::string* content = nullptr) {
    open();
    if (a.modelFailure) flag("model_failure");
    member("id", a.id);
    key("blocks");
    list(a.blocks, [&](const ActivityBlock& b) {
      open();
      member("kind", b.kind);
      putText("text", b.text);
      if (b.superseded) flag("superseded");
      if (!b.calls.empty()) {
        key("calls");
        list(b.calls, [&](const ActivityCall& c) {
          open();
          member("id", c.id);
          member("tool", c.tool);
          member("status", c.status);
          putText("input", c.input);
          putText("output", c.output);
          // Tests presence, not value: an exit status of 0 is written as "exit_code":0, while a
          // call without one has no such key. The duration works the same way.
          if (c.exitCode) {
            key("exit_code");
            value(*c.exitCode);
          }
          if (c.durationMs) {
            key("duration_ms");
            value(*c.durationMs);
          }
          close();
        });
      }
      close();
    });
    member("state", a.state);
    member("placement", a.placement);
    if (a.finalText) {
      member("final_text", *a.finalText);
    } else if (a.finalTextInContent && content != nullptr) {
      member("final_text", *content);
    }
    putInt("message_id", a.messageID);
    if (!a.finalText && a.finalTextInContent && content == nullptr) flag("final_text_in_content");
    close();
  }

  void event(const SSEEvent& ev) {
    open();
    if (ev.activity) {
      key("activity");
      // Passing the content turns the pointer form into a full text, so whoever reads the event
      // needs no second lookup. An activity that points to the content therefore has its text in
      // the event twice.
      activity(*ev.activity, &ev.content);
    }
    if (ev.legacyOnly) flag("legacy_only");
    putInt("voice_message_id", ev.voiceMessageID);
    if (!ev.injections.empty()) {
      key("injections");
      list(ev.injections, [&](const InjectionEvent& in) {
        open();
        putText("id", in.id);
        putInt("message_id", in.messageID);
        member("text", in.text);
        if (!in.imageURLs.empty()) {
          key("image_urls");
          value(ordered_json(in.imageURLs));
        }
        putText("image_url", in.imageURL);
        // Images are stricter than the cards below: an empty array or object is left out too,
        // whereas putOpaque drops only absent and null values. The overload of normalizeAsDecoded
        // for events mirrors this difference.
        if (in.images && !in.images->is_null() && !in.images->empty()) {
          key("images");
          value(*in.images);
        }
        close();
      });
    }
    putOpaque("round_request", ev.roundRequest);
    putOpaque("delivery", ev.delivery);
    putOpaque("user_request", ev.userRequest);
    putOpaque("secret", ev.secret);
    putOpaque("template", ev.templateStart);
    putText("status", ev.status);
    putText("completion_scope", ev.completionScope);
    member("type", ev.type);
    putText("content", ev.content);
    putText("tool", ev.tool);
    putText("tool_id", ev.toolID);
    putInt("input_tokens", ev.inputTokens);
    putInt("output_tokens", ev.outputTokens);
    putInt("cache_tokens", ev.cacheTokens);
    putInt("context_tokens", ev.contextTokens);
    putInt("context_window", ev.contextWindow);
    putText("model", ev.model);
    if (ev.costUSD != 0) {
      key("cost_usd");
      value(ev.costUSD);
    }
    close();
  }

  // The view handed to the sink points into buf_, which is cleared right after the call. A sink
  // that wants to keep the bytes has to copy them.
  void flush() {
    if (buf_.empty()) return;
    sink_(buf_);
    buf_.clear();
  }

 private:
  // An object starts: its first member needs no separator.
  void open() {
    raw("{");
    first_ = true;
  }
  // An object ends; it was a value, so what follows it in the enclosing object is separated.
  void close() {
    raw("}");
    first_ = false;
  }
  // One flag is enough for any depth: open() sets it for the new object and close() clears it for
  // the enclosing one. Key names are written without escaping, so they must be plain literals.
  void key(std::string_view k) {
    if (!first_) raw(",");
    first_ = false;
    raw("\"");
    raw(k);
    raw("\":");
  }
  void member(std::string_view k, std::string_view v) {
    key(k);
    text(v);
  }
  // Places the commas between items itself and does not touch first_. The key() before it has
  // already cleared the flag, and every object item clears it again in close(), so the next member
  // gets its comma after an empty list as well.
  template <class T, class F>
  void list(const std::vector<T>& items, F each) {
    raw("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) raw(",");
      each(items[i]);
    }
    raw("]");
  }
  void flag(std::string_view k) {
    key(k);
    raw("true");
  }
  void putText(std::string_view k, const std::string& v) {
    if (!v.empty()) member(k, v);
  }
  void putInt(std::string_view k, std::int64_t v) {
    // Zero is left out, and decoding brings it back as the field's default. Negative numbers are
    // written.
    if (v == 0) return;
    key(k);
    value(v);
  }
  void putOpaque(std::string_view k, const OpaqueJSON& v) {
    if (!v || v->is_null()) return;
    key(k);
    value(*v);
  }

  const JSONPieceSink& sink_;
  std::string buf_;
  bool first_ = true;
};

}  // namespace

// Costs a full encode and a parse. If the text cannot be parsed back, the result is an empty
// object, not an error.
ordered_json turnActivityJSON(const TurnActivity& a) {
  // One writer owns the form; the tree is read back from its text.
  auto tree = parseOrderedJSON(encodeTurnActivity(a));
  return tree ? std::move(*tree) : ordered_json::object();
}

// Writes the stored form: no content is passed on, so a text kept beside the record appears only
// as a flag. encodeTurnActivity and turnActivityJSONSize go through here and so agree on the
// bytes.
void writeTurnActivityJSON(const TurnActivity& a, const JSONPieceSink& sink) {
  PieceWriter out(sink);
  out.activity(a);
}

std::string encodeTurnActivity(const TurnActivity& a) {
  std::string text;
  writeTurnActivityJSON(a, [&](std::string_view piece) { text += piece; });
  return text;
}

std::size_t turnActivityJSONSize(const TurnActivity& a) {
  std::size_t n = 0;
  writeTurnActivityJSON(a, [&](std::string_view piece) { n += piece.size(); });
  return n;
}

Result<TurnActivity> turnActivityFromJSON(const json& j) {
  if (!j.is_object()) return failf("json: cannot unmarshal {} into an activity record", jsonKind(j));
  TurnActivity a;
  TRY(readActivity(j, a));
  return a;
}

Result<TurnActivity> parseTurnActivity(std::string_view text) {
  json j = TRY(parseJSON(text));
  return turnActivityFromJSON(j);
}

std::string encodeSSEEvent(const SSEEvent& ev) {
  std::string text;
  {
    const JSONPieceSink sink = [&](std::string_view piece) { text += piece; };
    PieceWriter out(sink);
    out.event(ev);
  }
  return text;
}

// A blank line ends a server-sent event, and a line break inside the JSON would split its data
// line. Texts cannot cause that, since escapeValid writes a newline as backslash and n.
void writeSSEFrame(const SSEEvent& ev, const JSONPieceSink& sink) {
  PieceWriter out(sink);
  out.raw("data: ");
  out.event(ev);
  out.raw("\n\n");
}

Result<SSEEvent> decodeSSEEvent(std::string_view text) {
  json j = TRY(parseJSON(text));
  SSEEvent ev;
  if (j.is_null()) return ev;
  if (!j.is_object()) return failf("json: cannot unmarshal {} into a turn event", jsonKind(j));
  if (auto it = j.find("activity"); it != j.end() && !it->is_null()) {
    ev.activity = TRY(turnActivityFromJSON(*it));
  }
  TRY(readField(j, "legacy_only", ev.legacyOnly));
  TRY(readField(j, "voice_message_id", ev.voiceMessageID));
  TRY(readObjects(j, "injections", ev.injections, readInjection));
  // Cards and images are rare; only events that carry one are parsed a second time.
  std::optional<ordered_json> ordered;
  // The plain json type sorts object keys, so a card taken from `j` would lose its order.
  if (hasOpaqueKey(j)) ordered = TRY(parseOrderedJSON(text));
  const ordered_json* doc = ordered ? &*ordered : nullptr;
  takeOpaque(doc, "round_request", ev.roundRequest);
  takeOpaque(doc, "delivery", ev.delivery);
  takeOpaque(doc, "user_request", ev.userRequest);
  takeOpaque(doc, "secret", ev.secret);
  takeOpaque(doc, "template", ev.templateStart);
  if (const ordered_json* list = opaqueValue(doc, "injections"); list != nullptr && list->is_array()) {
    // Both lists come from the same text, so equal indexes mean the same injection. Null entries
    // have no images to take but still hold their place.
    for (size_t i = 0; i < list->size() && i < ev.injections.size(); ++i) {
      const ordered_json& e = (*list)[i];
      if (e.is_object()) takeOpaque(&e, "images", ev.injections[i].images);
    }
  }
  TRY(readField(j, "status", ev.status));
  TRY(readField(j, "completion_scope", ev.completionScope));
  TRY(readField(j, "type", ev.type));
  TRY(readField(j, "content", ev.content));
  TRY(readField(j, "tool", ev.tool));
  TRY(readField(j, "tool_id", ev.toolID));
  TRY(readField(j, "input_tokens", ev.inputTokens));
  TRY(readField(j, "output_tokens", ev.outputTokens));
  TRY(readField(j, "cache_tokens", ev.cacheTokens));
  TRY(readField(j, "context_tokens", ev.contextTokens));
  TRY(readField(j, "context_window", ev.contextWindow));
  TRY(readField(j, "model", ev.model));
  TRY(readField(j, "cost_usd", ev.costUSD));
  return ev;
}

namespace {

void fixText(std::string& s) {
  if (validUTF8(s)) return;
  // Runs the text through the real encoder and parser, so the replacement characters are the ones
  // a decoder would see. Valid text returns above without this cost.
  auto back = parseJSON(dumpJSON(json(s)));
  if (back && back->is_string()) s = back->get<std::string>();
}

// A null card is reset because the writer leaves it out and decoding would find nothing. If the
// text cannot be parsed back, the value stays as it is.
void fixOpaque(OpaqueJSON& v) {
  if (!v) return;
  if (v->is_null()) {
    v.reset();
    return;
  }
  auto back = parseOrderedJSON(dumpJSON(*v));
  if (back) v = std::move(*back);
}

void fixActivityTexts(TurnActivity& a) {
  fixText(a.id);
  for (ActivityBlock& b : a.blocks) {
    fixText(b.kind);
    fixText(b.text);
    for (ActivityCall& c : b.calls) {
      fixText(c.id);
      fixText(c.tool);
      fixText(c.status);
      fixText(c.input);
      fixText(c.output);
    }
  }
  fixText(a.state);
  fixText(a.placement);
  if (a.finalText) fixText(*a.finalText);
}

}  // namespace

void normalizeAsDecoded(SSEEvent& ev) {
  if (ev.activity) fixActivityTexts(*ev.activity);
  for (InjectionEvent& in : ev.injections) {
    fixText(in.id);
    fixText(in.text);
    for (std::string& u : in.imageURLs) fixText(u);
    fixText(in.imageURL);
    fixOpaque(in.images);
    // PieceWriter leaves out empty images, so decoding would give an absent value here.
    if (in.images && in.images->empty()) in.images.reset();
  }
  fixOpaque(ev.roundRequest);
  fixOpaque(ev.delivery);
  fixOpaque(ev.userRequest);
  fixOpaque(ev.secret);
  fixOpaque(ev.templateStart);
  for (std::string* s : {&ev.status, &ev.completionScope, &ev.type, &ev.content, &ev.tool, &ev.toolID, &ev.model})
    fixText(*s);
}

void normalizeAsDecoded(TurnActivity& a) { fixActivityTexts(a); }

std::string sseFrame(const SSEEvent& ev) {
  std::string frame;
  writeSSEFrame(ev, [&](std::string_view piece) { frame += piece; });
  return frame;
}

// A line that starts with a colon is a comment in the event-stream format: it produces traffic on
// the connection, but clients raise no event for it.
std::string keepaliveFrame(std::int64_t unixSeconds) {
  return fmt::format(": keepalive {}\n\n", unixSeconds);
}

}  // namespace kelto
