// Fuzz target: the small readers of outside text, one picked by the first byte: query strings,
// HTTP dates, Retry-After, durations, UUIDs, UTF-8, the sign-in cookie, two-factor codes, content
// sniffing, and the stored turn activity, template policy and image attachment records. What
// they accept reads back the same after writing it out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/http_common.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/mime_sniff.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "models/model_retry.hpp"
#include "ops/agent_lock.hpp"
#include "ops/mfa.hpp"
#include "session/chat_images.hpp"
#include "session/template_policy.hpp"
#include "turns/turn_activity.hpp"
#include "turns/turn_event.hpp"

namespace {

using namespace std::chrono_literals;

// An empty string passes too, so a caller that needs digits has to check the length as well.
bool isLowerHex(std::string_view s) {
  return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void query(std::string_view text) {
  const auto pairs = kelto::http::parseQuery(text);
  // Each "&" can add at most one pair: "a=1&b=2" holds one "&" and may give two pairs, while empty
  // pieces may give fewer.
  KELTO_CHECK(pairs.size() <= static_cast<size_t>(std::count(text.begin(), text.end(), '&')) + 1);
  // Without escapes the pairs are pieces of the text itself.
  if (text.find_first_of("%+") != std::string_view::npos) return;
  for (const auto& [k, v] : pairs) {
    // An empty key or value passes, because find of an empty string succeeds at position 0.
    KELTO_CHECK(text.find(k) != std::string_view::npos && text.find(v) != std::string_view::npos);
  }
}

void httpDate(std::string_view text) {
  auto t = kelto::parseHTTPDate(text);
  if (!t) return;
  const std::string written = kelto::formatHTTPDate(*t);
  auto again = kelto::parseHTTPDate(written);
  // The written forms are compared rather than the two times, so a detail that the format does not
  // carry is no failure.
  KELTO_CHECK(again && kelto::formatHTTPDate(*again) == written);
}

void retryAfter(std::string_view text) {
  const auto wait = kelto::parseRetryAfterHeader(text);
  // There is no early return for text that fails to parse, so garbage too must give a wait of zero
  // or more.
  KELTO_CHECK(wait >= 0ns);
}

void duration(std::string_view text) {
  auto d = kelto::parseDuration(text);
  if (!d) return;
  auto again = kelto::parseDuration(kelto::formatDuration(*d));
  // Here the values themselves are compared, so formatDuration may not round anything away from a
  // duration that parseDuration accepted.
  KELTO_CHECK(again && *again == *d);
}

void uuid(std::string_view text) {
  auto id = kelto::parseUUID(text);
  if (!id) return;
  const std::string written = kelto::formatUUID(*id);
  // 32 hex digits and four hyphens make 36 characters.
  KELTO_CHECK(written.size() == 36);
  auto again = kelto::parseUUID(written);
  KELTO_CHECK(again && *again == *id);
}

// Walks the text rune by rune and builds in valid a copy with U+FFFD in place of each undecodable
// byte.
void runes(std::string_view text) {
  size_t pos = 0;
  std::string valid;
  while (pos < text.size()) {
    const kelto::DecodedRune r = kelto::decodeRune(text, pos);
    // A size of at least 1 keeps the loop moving, and the last condition keeps the next position
    // within the text.
    KELTO_CHECK(r.size >= 1 && r.size <= 4 && pos + r.size <= text.size());
    // The size tells a bad byte from a real U+FFFD in the text. The real one takes three bytes, so
    // it goes to the other branch and must be written back unchanged; the bad byte has size 1.
    if (r.rune == kelto::kRuneError && r.size == 1) {
      valid += "\uFFFD";
    } else {
      // A decoded rune is written with the bytes it was read from.
      std::string bytes;
      kelto::appendRune(bytes, r.rune);
      KELTO_CHECK(bytes == text.substr(pos, r.size));
      valid += bytes;
    }
    pos += r.size;
  }
  // Decoding at the very end must report size 0, which no position inside the text may do.
  KELTO_CHECK(kelto::decodeRune(text, text.size()).size == 0);
  KELTO_CHECK(kelto::validUTF8(valid));
  KELTO_CHECK(kelto::validUTF8(kelto::toValidUTF8(text)));
}

void cookie(std::string_view text) {
  kelto::http::Request r;
  r.headers.add("Cookie", text);
  // The name differs in case from the first header, so the lookup has to ignore case and gather
  // cookies from both headers.
  r.headers.add("cookie", "zkui=second");
  for (const auto& [name, value] : r.cookies()) {
    KELTO_CHECK(!name.empty());
    KELTO_CHECK(value.find_first_of(";\"\\") == std::string::npos);
  }
  // The sign-in cookie is found whatever the first header holds.
  KELTO_CHECK(r.cookie("zkui").has_value());
}

void twoFactorCode(std::string_view text) {
  const std::string digits = kelto::lockExtractCode(text);
  // An empty result means that no code was found; otherwise it must be exactly six digits, never a
  // shorter piece.
  KELTO_CHECK(digits.empty() || (digits.size() == 6 && digits.find_first_not_of("0123456789") == std::string::npos));
  // Encoded once and kept for all later runs of the process.
  static const std::string secret = kelto::base32Encode("12345678901234567890");
  const auto step = kelto::mfaStep(secret, text, 1'700'000'000, 0);
  // Only a six-digit code can match.
  if (step.matched) KELTO_CHECK(kelto::trimSpace(text).size() == 6);
  (void)kelto::lockTOTPVerify(secret, text);
  const std::string hash = kelto::mfaRecoveryHash(text);
  // The length check is needed beside isLowerHex, which would accept an empty hash.
  KELTO_CHECK(hash.size() == 64 && isLowerHex(hash));
  // A secret as typed: what decodes encodes back to the same bytes.
  auto raw = kelto::base32Decode(text);
  if (raw) {
    // Decoded bytes are compared, not text, so the typed secret need not be spelled the way
    // base32Encode spells it.
    auto again = kelto::base32Decode(kelto::base32Encode(*raw));
    KELTO_CHECK(again && *again == *raw);
  }
}

void sniff(std::string_view text) {
  const std::string type = kelto::detectContentType(text);
  KELTO_CHECK(!type.empty());
  // Only the first 512 bytes may decide the type. For shorter text substr returns the whole of it,
  // and the check then only shows that the answer is repeatable.
  KELTO_CHECK(kelto::detectContentType(text.substr(0, 512)) == type);
  const std::string media = kelto::mediaTypeOf(text);
  KELTO_CHECK(media.find(';') == std::string::npos);
  // Lowering the case again must change nothing, so the media type has to come back in lower case
  // already.
  KELTO_CHECK(kelto::toLowerASCII(media) == media);
}

void turnActivity(std::string_view text, bool interrupted) {
  auto a = kelto::decodeTurnActivity(text, interrupted);
  if (!a) return;
  // The stored form is the reference: the activity decoded from it must encode to the same text
  // under the same interrupted flag.
  const std::string stored = kelto::encodeTurnActivity(*a);
  auto again = kelto::decodeTurnActivity(stored, interrupted);
  KELTO_CHECK(again && kelto::encodeTurnActivity(*again) == stored);
}

// Tries the same text as two formats. A refused policy does not end the function, because the text
// may still hold template locks.
void templatePolicy(std::string_view text) {
  auto p = kelto::decodeTemplatePolicy(text);
  if (p) {
    auto again = kelto::decodeTemplatePolicy(kelto::encodeTemplatePolicy(*p));
    KELTO_CHECK(again && *again == *p);
  }
  auto j = kelto::parseJSON(text);
  if (!j) return;
  kelto::TemplateLocks locks;
  if (!kelto::decodeTemplateLocks(*j, locks)) return;
  kelto::TemplateLocks again;
  // The locks go through real JSON text instead of reusing the built value, so writing and parsing
  // are tested along with the conversion.
  auto back = kelto::parseJSON(kelto::dumpJSON(kelto::templateLocksJSON(locks)));
  KELTO_CHECK(back && kelto::decodeTemplateLocks(*back, again) && again == locks);
}

void images(std::string_view text) {
  auto list = kelto::decodeImageAttachments(text);
  if (!list) return;
  (void)kelto::validate(*list);
  auto again = kelto::decodeImageAttachments(kelto::dumpJSON(kelto::toJSON(*list)));
  // The sizes must agree before the loop below indexes both lists with the same i.
  KELTO_CHECK(again && again->size() == list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    KELTO_CHECK((*again)[i].data == (*list)[i].data && (*again)[i].mediaType == (*list)[i].mediaType);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t which = in.byte();
  const std::string_view text = in.rest();
  // A first byte of 30 gives 30 % 13 = 4 and runs uuid. A new case needs a larger modulus, which
  // also changes the reader that existing corpus files reach.
  switch (which % 13) {
    case 0: query(text); break;
    case 1: httpDate(text); break;
    case 2: retryAfter(text); break;
    case 3: duration(text); break;
    case 4: uuid(text); break;
    case 5: runes(text); break;
    case 6: cookie(text); break;
    case 7: twoFactorCode(text); break;
    case 8: sniff(text); break;
    case 9: turnActivity(text, false); break;
    // The same reader as the case before, with the interrupted flag set, so both values of the
    // flag are reached.
    case 10: turnActivity(text, true); break;
    case 11: templatePolicy(text); break;
    default: images(text); break;
  }
  return 0;
}
