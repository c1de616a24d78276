// The process wire format: canonical bytes, lenient reading, sealed and signed envelopes with
// every check of opening, and pairing by setup bundle.
#include "processes/wire/process_wire.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

namespace kelto::processwire {
namespace {

using std::chrono::seconds;

// A detached signature of exactly these bytes.
std::string signWith(const Identity& id, const std::string& bytes) {
  // libsodium takes the key as a bare pointer and reads 64 bytes from it, so the identity must
  // hold a full signing key.
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       reinterpret_cast<const unsigned char*>(id.signingPrivate->data()));
  return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

// Uses EXPECT because ASSERT returns without a value and so cannot stand in a function that
// returns one. After a failure the empty Identity lets the test run on to its own checks.
Identity mustIdentity() {
  auto id = newIdentity();
  EXPECT_TRUE(id.has_value());
  return id ? *id : Identity{};
}

TEST(ProcessWireJSON, CanonicalTextsBytesAndOrder) {
  CanonicalWriter w;
  w.beginObject();
  w.text("t", std::string("q\"b\\<>&\xe2\x80\xa8\xe2\x80\xa9\b\f\n\r\t\x01 \xff\xc3\xa9", 23));
  w.bytes("none", std::nullopt);
  // The bytes fb ff encode to "+/8=", which uses both characters that differ between the standard
  // and the URL alphabet.
  w.bytes("some", std::string("\xfb\xff", 2));
  w.bytesOmitEmpty("gone", std::string());
  w.textOmitEmpty("empty", "");
  w.textListOmitEmpty("list", {});
  // Map keys come out in byte order, so "B" (0x42) stands before "a" (0x61). An unset map is
  // written as null, not left out.
  w.textMap("map", std::map<std::string, std::string>{{"b", "2"}, {"B", "1"}, {"a", "3"}});
  w.textMap("nomap", std::nullopt);
  w.integer("n", -42);
  w.endObject();
  EXPECT_EQ(w.take(),
            R"({"t":"q\"b\\\u003c\u003e\u0026\u2028\u2029\b\f\n\r\t\u0001 \ufffdé","none":null,"some":"+/8=",)"
            R"("map":{"B":"1","a":"3","b":"2"},"nomap":null,"n":-42})");

  Envelope e{.version = std::string(kVersion), .processID = "p", .kind = "ping", .id = "i", .replyTo = "",
             .timestamp = 7, .endpoint = "https://x/pull", .payload = std::nullopt, .signature = std::nullopt};
  EXPECT_EQ(encodeWire(e),
            R"({"version":"kelto.process.v1","process_id":"p","kind":"ping","id":"i","timestamp":7,)"
            R"("endpoint":"https://x/pull","payload":null})");
  // With no signature set, the wire text and the signed text differ only by the version line in
  // front.
  EXPECT_EQ(signingBytes(e), "kelto.process.v1\n" + encodeWire(e));
  e.replyTo = "r";
  e.signature = "s";
  EXPECT_NE(encodeWire(e).find(R"("id":"i","reply_to":"r","timestamp":7)"), std::string::npos);
  // A signature that is set must not get into the bytes it signs, or the opener could not rebuild
  // them.
  EXPECT_EQ(signingBytes(e).find("signature"), std::string::npos);
}

// The table coder for public bytes must write and accept exactly what the constant-time one does.
TEST(ProcessWireJSON, TheTableBase64AgreesWithTheConstantTimeOne) {
  std::string bytes;
  // Lengths 0 to 69 take in all three remainders modulo 3, and so each kind of padding: none, one
  // sign and two signs.
  for (int n = 0; n < 70; ++n) {
    std::string table;
    appendPublicBase64(table, bytes);
    EXPECT_EQ(table, wireBase64(bytes)) << n;
    auto back = publicUnbase64(table);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, bytes);
    bytes += static_cast<char>((n * 151 + 7) & 0xFF);
  }
  // The list does not say which texts are valid; it asks that both decoders give the same verdict.
  // "QR==" is the subtle one: R is 17, binary 010001, so the four bits left over after the first
  // byte are not zero.
  for (std::string_view text :
       {"", "QQ==", "QUI=", "QUJD", "QR==", "QUJ=", "QQ", "QQ=", "Q===", "====", "QUJD====", "QQ==QUJD",
        "QU=D", "QU JD", "QUJD\n", "QU-D", "QU_D", "QUJD=", "\xc3\xa9QUJ"}) {
    auto constant = wireUnbase64(text);
    auto table = publicUnbase64(text);
    ASSERT_EQ(constant.has_value(), table.has_value()) << text;
    if (constant) {
      EXPECT_EQ(*constant, *table) << text;
    }
  }
}

// Member names match without regard to case, unknown members are skipped, and a template is kept
// as compact text with its numbers spelled as they came, so 1.50 does not turn into 1.5.
TEST(ProcessWireJSON, ReadingIsLenientAboutNamesButStrictAboutNumbers) {
  Job job;
  ASSERT_TRUE(decodeWireText(R"({"ID":"a","id":"b","Callback_URL":"https://h/cb","extra":[1,{"x":2}],)"
                             R"("template":{ "b" : 1.50, "a":[true,null,"<"] },"values":{"k":"v"}})",
                             job));
  EXPECT_EQ(job.id, "b");  // the last of the repeated members
  EXPECT_EQ(job.callbackURL, "https://h/cb");
  EXPECT_EQ(job.templateJSON, R"({"b":1.50,"a":[true,null,"\u003c"]})");  // document order, no white space
  ASSERT_TRUE(job.values.has_value());
  EXPECT_EQ(job.values->at("k"), "v");
  EXPECT_NE(encodeWire(job).find(R"("template":{"b":1.50)"), std::string::npos);

  Job nulls;
  ASSERT_TRUE(decodeWireText(R"({"id":"x","template":null,"values":null})", nulls));
  EXPECT_TRUE(nulls.templateJSON.empty());
  EXPECT_FALSE(nulls.values.has_value());
  // A null template is read as empty and then left out, while unset values are written as null and
  // callback_url appears even when empty.
  EXPECT_EQ(encodeWire(nulls), R"({"id":"x","values":null,"callback_url":""})");

  struct Case {
    std::string json;
    bool ok;
  } const cases[] = {
      {R"({"limit":3})", true},         {R"({"limit":3.0})", false},   {R"({"limit":1e30})", false},
      {R"({"limit":"3"})", false},      {R"({"limit":null})", true},   {R"({"limit":9223372036854775808})", false},
      {R"({"limit":-9223372036854775808})", true},                      {R"({"limit":3} x)", false},
      {R"([1])", false},                {"null", true},               {R"({"project_id":"\ud800"})", false},
  };
  // An integer must be written as one: 3.0 and 1e30 are refused although they are whole numbers.
  // The two long values sit at the edges of a signed 64-bit integer: the lowest is read, and one
  // above the highest is refused. A null is accepted for a member and for the whole record.
  for (const Case& c : cases) {
    PullRequest r;
    EXPECT_EQ(decodeWireText(c.json, r).has_value(), c.ok) << c.json;
  }
  PublicKeys keys;
  EXPECT_FALSE(decodeWireText(R"({"signing":"AAAA="})", keys).has_value());  // bad padding
  EXPECT_FALSE(decodeWireText(R"({"signing":"-_8="})", keys).has_value());   // URL alphabet
  ASSERT_TRUE(decodeWireText(R"({"signing":"+/8=","encryption":null})", keys));
  EXPECT_EQ(*keys.signing, std::string("\xfb\xff", 2));
  EXPECT_FALSE(keys.encryption.has_value());
}

// Checks the parser by its compact output. Repeated members both survive, -0 becomes 0, integers
// beyond 64 bits keep their digits, and a number too large for a double is refused while one too
// small, 1E-400, is kept. A whole byte order mark is skipped but a partial one is an error, as is
// a surrogate without its partner.
TEST(ProcessWireJSON, TheReaderTakesStrictJSONOnly) {
  struct Case {
    std::string json;
    const char* compact;  // null: refused
  } const cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , -2 , 3.5e+1 , true , false , null ] } \n", R"({"a":[1,-2,3.5e+1,true,false,null]})"},
      {"\xEF\xBB\xBF[]", "[]"},
      {R"(["\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0041"])",
       "[\"\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "A\"]"},
      {R"([18446744073709551615,18446744073709551616,-9223372036854775809,-0,1E-400])",
       "[18446744073709551615,18446744073709551616,-9223372036854775809,0,1E-400]"},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})"},
      {"", nullptr}, {" ", nullptr}, {"[1,]", nullptr}, {"{\"a\":1,}", nullptr}, {"[01]", nullptr},
      {"[1.]", nullptr}, {"[.5]", nullptr}, {"[1e]", nullptr}, {"[-]", nullptr}, {"[+1]", nullptr},
      {"[1e400]", nullptr}, {"[tru]", nullptr}, {"[nul", nullptr}, {"{\"a\" 1}", nullptr}, {"{a:1}", nullptr},
      {"[\"a\x01\"]", nullptr}, {R"(["\x"])", nullptr}, {R"(["\u12"])", nullptr}, {R"(["\udc00"])", nullptr},
      {R"(["\ud800x"])", nullptr}, {R"(["\ud800\u0041"])", nullptr}, {"[\"open", nullptr}, {"[] []", nullptr},
      {std::string("{}\0", 3), nullptr}, {"['a']", nullptr}, {"[1,2", nullptr}, {"\xEF\xBB[]", nullptr},
  };
  for (const Case& c : cases) {
    auto got = compactWireText(c.json);
    if (c.compact == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.json << " read as " << *got;
    } else {
      EXPECT_TRUE(got.has_value()) << c.json << ": " << got.error().text();
      if (got) {
        EXPECT_EQ(*got, c.compact) << c.json;
      }
    }
  }
  // Nesting: a thousand levels are read, one more is refused, and neither takes the stack.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(compactWireText(nested(1000)).has_value());
  auto deep = compactWireText(nested(1001));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "JSON nested too deeply");
  // The offset counts from zero: in "[1,}" the closing brace is byte 3.
  EXPECT_EQ(compactWireText("[1,}").error().text(), "invalid JSON at byte 3");
}

// Gives each test fresh keys for both sides and one fixed time. Answers are sealed by the server
// and opened by the agent against that same time, so the edges of the time window are hit to the
// second.
class ProcessEnvelopeTest : public ::testing::Test {
 protected:
  Identity agent = mustIdentity();
  Identity server = mustIdentity();
  const std::string endpoint = "https://jobs.example/pull";
  const Clock::time_point now = Clock::now();

  // A server answer to request id "req", sealed `skew` seconds away from now.
  Envelope answer(std::string_view json = R"({"ok":true})", seconds skew = seconds(0)) {
    auto e = sealJSONAt(server, "proc_1", "ping.response", agent.publicKeys, endpoint, "req", json, now + skew);
    EXPECT_TRUE(e.has_value());
    return e ? *e : Envelope{};
  }
  Status openAnswer(const Envelope& e, std::string_view kind = "ping.response", std::string_view reply = "req",
                    std::string_view url = "") {
    // Opening also decodes the payload into this record, so a failure here may come from the
    // envelope checks or from the shape of the JSON.
    PingResponse out;
    return open(agent, "proc_1", kind, server.publicKeys, e, url.empty() ? endpoint : url, reply, now, out);
  }
  // Checks both the error's identity and its text, since callers can see either one.
  static bool isAuth(const Status& st) { return !st && st.error().is(errAuthentication()) && st.error().text() == "process peer authentication failed"; }
};

TEST_F(ProcessEnvelopeTest, ARequestOpensAtTheServerAndItsAnswerAtTheAgent) {
  auto req = seal(agent, "proc_1", "pull", server.publicKeys, endpoint, "",
                  PullRequest{.limit = 2, .projectID = "j1", .capabilities = {"session_followup"}});
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->id.size(), 64u);
  // A sealed box is 48 bytes longer than its content, 32 for a one-time public key and 16 for the
  // authentication tag. Here 65 bytes of JSON become 113.
  EXPECT_EQ(req->payload->size(), encodeWire(PullRequest{.limit = 2, .projectID = "j1",
                                                         .capabilities = {"session_followup"}}).size() + 48);
  // Through the wire and back.
  Envelope received;
  ASSERT_TRUE(decodeWireText(encodeWire(*req), received));
  PullRequest got;
  // The request was sealed by the system's time, not the fixture's, so it is opened by the current
  // time too.
  ASSERT_TRUE(open(server, "proc_1", "pull", agent.publicKeys, received, endpoint, "", Clock::now(), got));
  EXPECT_EQ(got.limit, 2);
  EXPECT_EQ(got.capabilities, std::vector<std::string>{"session_followup"});
  EXPECT_TRUE(openAnswer(answer()));
}

// The window includes both ends: 300 seconds either way opens, 301 does not. Whichever check
// fails, the caller sees the same error and cannot tell a wrong key from a wrong endpoint or a
// stale time.
TEST_F(ProcessEnvelopeTest, EveryCheckOfOpeningIsTheOneAuthenticationError) {
  EXPECT_TRUE(openAnswer(answer("{\"ok\":true}", seconds(300))));
  EXPECT_TRUE(openAnswer(answer("{\"ok\":true}", seconds(-300))));
  EXPECT_TRUE(isAuth(openAnswer(answer("{\"ok\":true}", seconds(301)))));
  EXPECT_TRUE(isAuth(openAnswer(answer("{\"ok\":true}", seconds(-301)))));
  EXPECT_TRUE(isAuth(openAnswer(answer(), "ping.response", "other")));
  EXPECT_TRUE(isAuth(openAnswer(answer(), "ping.response", "req", endpoint + "x")));
  EXPECT_TRUE(isAuth(openAnswer(answer(), "ping")));

  struct Case {
    std::string what;
    std::function<void(Envelope&)> change;
  } const cases[] = {
      {"id of 63", [](Envelope& e) { e.id.pop_back(); }},
      {"id of 65", [](Envelope& e) { e.id += "0"; }},
      {"version", [](Envelope& e) { e.version = "kelto.process.v2"; }},
      {"payload over the cap", [](Envelope& e) { e.payload = std::string(kMaxSealedPayload + 1, 'x'); }},
      {"no payload", [](Envelope& e) { e.payload.reset(); }},
      {"payload changed", [](Envelope& e) { e.payload->back() ^= 1; }},
      {"no signature", [](Envelope& e) { e.signature.reset(); }},
      {"member changed after signing", [](Envelope& e) { e.timestamp += 1; }},
      {"signed with a space after a colon",
       [this](Envelope& e) {
         std::string bytes = signingBytes(e);
         // The 7 is the length of "kind": with its quotes and colon, which puts the space right
         // before the value. The signature is made with the server's real key, yet it fails
         // because the opener rebuilds the canonical bytes and checks it against those.
         bytes.insert(bytes.find("\"kind\":") + 7, " ");
         e.signature = signWith(server, bytes);
       }},
      {"signed with the members reordered",
       [this](Envelope& e) {
         std::string bytes = signingBytes(e);
         const std::string kind = "\"kind\":\"ping.response\",";
         bytes.erase(bytes.find(kind), kind.size());
         // Moves kind in front of version. The version line before the JSON has no brace, so the
         // first one found opens the object.
         bytes.insert(bytes.find('{') + 1, kind);
         e.signature = signWith(server, bytes);
       }},
      {"sealed for another key",
       [this](Envelope& e) {
         auto other = sealJSONAt(server, "proc_1", "ping.response", server.publicKeys, endpoint, "req",
                                 R"({"ok":true})", now);
         e.payload = other->payload;
         // The envelope is signed again after the payload is swapped, so it passes the signature
         // check and fails at unsealing, which needs the agent's key.
         e.signature = signWith(server, signingBytes(e));
       }},
  };
  for (const Case& c : cases) {
    Envelope e = answer();
    c.change(e);
    EXPECT_TRUE(isAuth(openAnswer(e))) << c.what;
  }
  PingResponse out;  // the answer checked against other pinned keys
  // The envelope itself is sound, but the signature is the server's and is checked here against
  // the agent's own signing key.
  EXPECT_TRUE(isAuth(open(agent, "proc_1", "ping.response", agent.publicKeys, answer(), endpoint, "req", now, out)));
}

TEST_F(ProcessEnvelopeTest, PayloadSizeAndDecodingFailuresKeepTheirOwnTexts) {
  const std::string head = R"({"ok":true,"pad":")";
  // The head is 18 bytes and the closing quote and brace are 2, so the padding fills the text to
  // exactly the limit. One trailing space then makes it one byte too long; sealing looks at the
  // size and does not parse the JSON.
  const std::string exact = head + std::string(kMaxPayloadJSON - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxPayloadJSON);
  auto big = sealJSONAt(agent, "p", "ping", server.publicKeys, endpoint, "", exact, now);
  ASSERT_TRUE(big) << big.error().text();
  auto tooBig = sealJSONAt(agent, "p", "ping", server.publicKeys, endpoint, "", exact + " ", now);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "process payload too large");

  // A JSON string is sealed and signed properly, so the envelope opens and the failure comes from
  // decoding. It must keep a text of its own, apart from the authentication error.
  const Status wrongShape = openAnswer(answer(R"("hi")"));
  ASSERT_FALSE(wrongShape);
  EXPECT_FALSE(wrongShape.error().is(errAuthentication()));
  EXPECT_TRUE(wrongShape.error().text().starts_with("invalid process payload: ")) << wrongShape.error().text();

  Identity broken = agent;
  // A signing key of 63 bytes makes the identity invalid, and sealing refuses before libsodium
  // would read past its end.
  broken.signingPrivate->pop_back();
  auto refused = sealJSONAt(broken, "p", "ping", server.publicKeys, endpoint, "", "{}", now);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(errAuthentication()));
}

// A fingerprint is 64 lower-case hex digits, the same for the same keys, and one flipped bit in
// either key changes it. An identity must also survive a round trip through its wire text with
// both private keys.
TEST(ProcessWireKeys, FingerprintsAndIds) {
  const Identity a = mustIdentity();
  const std::string fp = fingerprint(a.publicKeys);
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fingerprint(a.publicKeys), fp);
  PublicKeys other = a.publicKeys;
  (*other.encryption)[0] ^= 1;
  EXPECT_NE(fingerprint(other), fp);
  other = a.publicKeys;
  (*other.signing)[31] ^= 1;
  EXPECT_NE(fingerprint(other), fp);
  EXPECT_NE(newID(), newID());
  EXPECT_TRUE(a.valid());
  Identity round;
  ASSERT_TRUE(decodeWireText(encodeWire(a), round));
  EXPECT_EQ(encodeWire(round), encodeWire(a));
  EXPECT_EQ(round.signingPrivate->size(), 64u);
}

class ProcessPairingTest : public ::testing::Test {
 protected:
  Identity agent = mustIdentity();
  Identity server = mustIdentity();
  Clock::time_point now = Clock::now();
  // Must stay below agent and now: members are initialised in the order they are declared, and the
  // bundle is built from both.
  PairingBundle bundle = newPairing("proc_1", "https://jobs.example/pull", agent.publicKeys, now);

  // The server's proved answer to a request, changed by `edit` before the proof.
  PairMessage answerTo(const PairMessage& req, const std::function<void(PairMessage&)>& edit = {}) {
    // Starting from the request carries over its nonce, expiry, endpoint and agent keys, which the
    // answer has to repeat. The proof is computed after the edit, so an edited answer still
    // carries a valid one.
    PairMessage a = req;
    a.kind = "pair.response";
    a.server = server.publicKeys;
    a.proof.reset();
    if (edit) edit(a);
    a.proof = *proof(a, bundle.pairingSecret);
    return a;
  }
};

TEST_F(ProcessPairingTest, ABundlePairsOnceItsAnswerMatches) {
  // The secret is 32 random bytes, which base64 writes as 11 groups of 4 characters, 44 in all.
  EXPECT_EQ(bundle.pairingSecret.size(), 44u);
  EXPECT_EQ(bundle.expires - std::chrono::duration_cast<seconds>(now.time_since_epoch()).count(), 900);
  auto req = pairRequest(bundle, now);
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->kind, "pair.request");
  EXPECT_EQ(req->nonce.size(), 64u);
  EXPECT_EQ(req->proof->size(), 32u);
  EXPECT_FALSE(req->server.has_value());
  // A request leaves the server member out altogether instead of writing it as null.
  EXPECT_EQ(encodeWire(*req).find("server"), std::string::npos);

  PairMessage over;
  ASSERT_TRUE(decodeWireText(encodeWire(answerTo(*req)), over));
  auto pinned = completePair(bundle, *req, over, now);
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ(fingerprint(*pinned), fingerprint(server.publicKeys));

  // Expiry: the last second still pairs, one later neither asks nor completes.
  const Clock::time_point last = Clock::time_point(seconds(bundle.expires));
  EXPECT_TRUE(pairRequest(bundle, last));
  EXPECT_TRUE(completePair(bundle, *req, answerTo(*req), last));
  EXPECT_FALSE(pairRequest(bundle, last + seconds(1)));
  EXPECT_FALSE(completePair(bundle, *req, answerTo(*req), last + seconds(1)));
}

// Each edited answer is proved with the right secret, so it is refused for what it says and not
// for a bad proof. The forged proofs after the table test the other half, one with a flipped bit
// and one a byte short.
TEST_F(ProcessPairingTest, AnAnswerThatDiffersAnywhereIsRefused) {
  const PairMessage req = *pairRequest(bundle, now);
  struct Case {
    std::string what;
    std::function<void(PairMessage&)> edit;
  } const cases[] = {
      {"another nonce", [](PairMessage& a) { a.nonce = newID(); }},
      {"another expiry", [](PairMessage& a) { a.expires += 1; }},
      {"other agent keys", [this](PairMessage& a) { a.agent = server.publicKeys; }},
      {"no server keys", [](PairMessage& a) { a.server.reset(); }},
      {"short server key", [](PairMessage& a) { a.server->signing->pop_back(); }},
      {"the request's kind", [](PairMessage& a) { a.kind = "pair.request"; }},
      {"another endpoint", [](PairMessage& a) { a.endpoint += "/"; }},
  };
  for (const Case& c : cases) {
    auto got = completePair(bundle, req, answerTo(req, c.edit), now);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().is(errAuthentication())) << c.what;
  }
  PairMessage forged = answerTo(req);
  (*forged.proof)[0] ^= 1;
  EXPECT_FALSE(completePair(bundle, req, forged, now));
  forged.proof->pop_back();
  EXPECT_FALSE(completePair(bundle, req, forged, now));

  PairingBundle shortSecret = bundle;
  // Valid base64, but one byte short of the 32 that the key needs, so neither side of the exchange
  // can make a proof with it.
  shortSecret.pairingSecret = wireBase64(std::string(31, 'k'));
  EXPECT_FALSE(pairRequest(shortSecret, now));
  EXPECT_FALSE(completePair(shortSecret, req, answerTo(req), now));
  PairingBundle badKeys = bundle;
  badKeys.agent.encryption.reset();
  EXPECT_FALSE(pairRequest(badKeys, now));
}

}  // namespace
}  // namespace kelto::processwire
