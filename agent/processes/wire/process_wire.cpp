// The process wire format: records in canonical JSON, keys, sealing and opening of envelopes,
// and pairing by setup bundle, all on libsodium.
#include "processes/wire/process_wire.hpp"

#include <cstdlib>
#include <cstdio>
#include <mutex>

#include <sodium.h>

namespace kelto::processwire {
namespace {

// Turns the process records into canonical JSON and back, and builds sealed envelopes and pairing
// messages on top of that text. Sealing encrypts the payload to the receiver's key and then signs
// the envelope's canonical bytes; opening checks the plain fields, the time and the signature
// before it decrypts. Pairing proves each message with a MAC under the bundle's secret.
// Signatures, proofs and fingerprints are computed over the encoders' output, so the order of
// members and the rules for leaving them out are part of the protocol: a change there breaks
// agreement with peers.
const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// sodium_bin2hex also writes a closing zero byte, so the buffer is one longer than the digits and
// the last byte is dropped. For 32 bytes that means a buffer of 65 and a result of 64.
std::string hexOf(const unsigned char* data, size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

std::int64_t unixSeconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An unset value has no size and fails, so code after a passed check may dereference the optional.
bool sized(const std::optional<std::string>& v, size_t n) { return v && v->size() == n; }

std::unexpected<Error> authFailure() { return std::unexpected<Error>(errAuthentication()); }

// An unset key is written as null. The order matters beyond looks, since fingerprint hashes this
// text.
void writeKeys(CanonicalWriter& w, const PublicKeys& k) {
  w.bytes("signing", k.signing);
  w.bytes("encryption", k.encryption);
}

// Serves both the wire text and the signed text; the signature member is the one difference
// between them.
void writeEnvelope(CanonicalWriter& w, const Envelope& e, bool withSignature) {
  w.beginObject();
  w.text("version", e.version);
  w.text("process_id", e.processID);
  w.text("kind", e.kind);
  w.text("id", e.id);
  w.textOmitEmpty("reply_to", e.replyTo);
  w.integer("timestamp", e.timestamp);
  w.text("endpoint", e.endpoint);
  // The payload is sealed before it gets here, so it can go through the coder for public bytes.
  w.publicBytes("payload", e.payload);
  if (withSignature) w.publicBytesOmitEmpty("signature", e.signature);
  w.endObject();
}

void writePairMessage(CanonicalWriter& w, const PairMessage& m, bool withProof) {
  w.beginObject();
  w.text("version", m.version);
  w.text("process_id", m.processID);
  w.text("endpoint", m.endpoint);
  w.text("kind", m.kind);
  w.text("nonce", m.nonce);
  w.beginObject("agent");
  writeKeys(w, m.agent);
  w.endObject();
  // Left out, not null, when unset; a request therefore has no server member, and its proof covers
  // a text without one.
  if (m.server) {
    w.beginObject("server");
    writeKeys(w, *m.server);
    w.endObject();
  }
  w.integer("expires", m.expires);
  if (withProof) w.bytesOmitEmpty("proof", m.proof);
  w.endObject();
}

void writeJob(CanonicalWriter& w, const Job& j) {
  w.beginObject();
  w.text("id", j.id);
  w.textOmitEmpty("session_key", j.sessionKey);
  w.textOmitEmpty("message", j.message);
  w.textOmitEmpty("template_id", j.templateID);
  // The template goes in verbatim, so it must already be valid compact JSON. Empty text and "null"
  // both count as no template.
  if (!j.templateJSON.empty() && j.templateJSON != "null") w.raw("template", j.templateJSON);
  w.textMap("values", j.values);
  w.text("callback_url", j.callbackURL);
  w.endObject();
}

// A nested record member: absent and null leave out as it is.
template <class T>
Status readRecord(const WireValue& obj, std::string_view key, T& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr || v->isNull()) return {};
  // The overload is picked by the type of out, and it fills the record in place: members missing
  // from the JSON keep what out already had.
  return decodeWire(*v, out);
}

// The MAC function reads 32 bytes of key without being told a length, so the caller must have
// checked the size.
std::string secretKeyProof(std::string_view message, const std::string& key) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256(mac, bytesOf(message), message.size(), bytesOf(key));
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

}  // namespace

const Error& errAuthentication() {
  // Allocated once and not freed, so the reference stays valid even while other static objects are
  // being destroyed at exit.
  static const Error* err = new Error("process peer authentication failed");
  return *err;
}

// May be called any number of times and from several threads; the work is done once. sodium_init
// returns 1 when the library is already running, so a negative result alone is a failure, and
// without the library there is nothing to fall back on.
void initWireCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      std::fputs("[processes] libsodium cannot start\n", stderr);
      std::abort();
    }
  });
}

// Checks presence and length, not whether the bytes form a usable key.
bool PublicKeys::valid() const { return sized(signing, 32) && sized(encryption, 32); }

bool Identity::valid() const {
  // The signing key takes 64 bytes because libsodium stores the 32-byte seed and the public key
  // together.
  return publicKeys.valid() && sized(signingPrivate, 64) && sized(encryptionPrivate, 32);
}

// ---- Encoding ----

std::string encodeWire(const PublicKeys& v) {
  CanonicalWriter w;
  w.beginObject();
  writeKeys(w, v);
  w.endObject();
  return w.take();
}

// The text contains both private keys in base64, so it must be handled like the keys themselves.
std::string encodeWire(const Identity& v) {
  CanonicalWriter w;
  w.beginObject();
  w.beginObject("public");
  writeKeys(w, v.publicKeys);
  w.endObject();
  w.bytes("signing_private", v.signingPrivate);
  w.bytes("encryption_private", v.encryptionPrivate);
  w.endObject();
  return w.take();
}

std::string encodeWire(const PairingBundle& v) {
  CanonicalWriter w;
  w.beginObject();
  w.text("version", v.version);
  w.text("process_id", v.processID);
  w.text("endpoint", v.endpoint);
  w.beginObject("agent");
  writeKeys(w, v.agent);
  w.endObject();
  w.text("pairing_secret", v.pairingSecret);
  w.integer("expires", v.expires);
  w.endObject();
  return w.take();
}

std::string encodeWire(const PairMessage& v) {
  CanonicalWriter w;
  writePairMessage(w, v, true);
  return w.take();
}

std::string encodeWire(const Envelope& v) {
  CanonicalWriter w;
  writeEnvelope(w, v, true);
  return w.take();
}

std::string encodeWire(const PingRequest&) { return "{}"; }

std::string encodeWire(const PingResponse& v) {
  CanonicalWriter w;
  w.beginObject();
  w.boolean("ok", v.ok);
  w.endObject();
  return w.take();
}

std::string encodeWire(const PullRequest& v) {
  CanonicalWriter w;
  w.beginObject();
  w.integer("limit", v.limit);
  w.text("project_id", v.projectID);
  w.textListOmitEmpty("capabilities", v.capabilities);
  w.endObject();
  return w.take();
}

std::string encodeWire(const Job& v) {
  CanonicalWriter w;
  writeJob(w, v);
  return w.take();
}

std::string encodeWire(const PullResponse& v) {
  CanonicalWriter w;
  w.beginObject();
  // An empty list is written as null, not as [], and the decoder reads null back as an empty list.
  if (v.jobs.empty()) {
    w.raw("jobs", "null");
  } else {
    w.beginArray("jobs");
    // Jobs are written into the same writer, so they nest in the array without a separate string
    // for each.
    for (const Job& j : v.jobs) writeJob(w, j);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

// Members written with text appear even when empty, while the OmitEmpty ones vanish, so a reader
// cannot tell an empty result from none.
std::string encodeWire(const Callback& v) {
  CanonicalWriter w;
  w.beginObject();
  w.text("event_id", v.eventID);
  w.text("event", v.event);
  w.text("process_id", v.processID);
  w.text("project_id", v.projectID);
  w.text("job_id", v.jobID);
  w.textOmitEmpty("session_key", v.sessionKey);
  w.textOmitEmpty("template_id", v.templateID);
  w.textOmitEmpty("template_name", v.templateName);
  w.textOmitEmpty("template_source", v.templateSource);
  w.textOmitEmpty("template_source_id", v.templateSourceID);
  w.text("status", v.status);
  w.textOmitEmpty("result", v.result);
  w.textOmitEmpty("error", v.error);
  w.textOmitEmpty("error_code", v.errorCode);
  w.textListOmitEmpty("missing_fields", v.missingFields);
  w.text("created_at", v.createdAt);
  w.endObject();
  return w.take();
}

std::string encodeWire(const Ack& v) {
  CanonicalWriter w;
  w.beginObject();
  w.text("event_id", v.eventID);
  w.boolean("accepted", v.accepted);
  w.endObject();
  return w.take();
}

// ---- Decoding ----

Status decodeWire(const WireValue& v, PublicKeys& out) {
  // As in the other decoders, the first failure returns at once. Members read before it have
  // already been stored, so out may be partly filled after an error.
  TRY(expectObject(v, "PublicKeys"));
  TRY(readBytes(v, "signing", out.signing));
  return readBytes(v, "encryption", out.encryption);
}

Status decodeWire(const WireValue& v, Identity& out) {
  TRY(expectObject(v, "Identity"));
  TRY(readRecord(v, "public", out.publicKeys));
  TRY(readBytes(v, "signing_private", out.signingPrivate));
  return readBytes(v, "encryption_private", out.encryptionPrivate);
}

Status decodeWire(const WireValue& v, PairingBundle& out) {
  TRY(expectObject(v, "PairingBundle"));
  TRY(readText(v, "version", out.version));
  TRY(readText(v, "process_id", out.processID));
  TRY(readText(v, "endpoint", out.endpoint));
  TRY(readRecord(v, "agent", out.agent));
  TRY(readText(v, "pairing_secret", out.pairingSecret));
  return readInteger(v, "expires", out.expires);
}

Status decodeWire(const WireValue& v, PairMessage& out) {
  TRY(expectObject(v, "PairMessage"));
  TRY(readText(v, "version", out.version));
  TRY(readText(v, "process_id", out.processID));
  TRY(readText(v, "endpoint", out.endpoint));
  TRY(readText(v, "kind", out.kind));
  TRY(readText(v, "nonce", out.nonce));
  TRY(readRecord(v, "agent", out.agent));
  // Three cases: absent keeps what out had, null clears it, and an object is decoded over the
  // present keys. The work is done on a copy, so a bad object leaves the old keys in place.
  if (const WireValue* s = v.member("server"); s != nullptr) {
    if (s->isNull()) {
      out.server.reset();
    } else {
      PublicKeys keys = out.server.value_or(PublicKeys{});
      TRY(decodeWire(*s, keys));
      out.server = std::move(keys);
    }
  }
  TRY(readInteger(v, "expires", out.expires));
  return readBytes(v, "proof", out.proof);
}

// Reads shapes only. Lengths, time and signature are judged in openJSON, so a decoded envelope is
// not yet authenticated.
Status decodeWire(const WireValue& v, Envelope& out) {
  TRY(expectObject(v, "Envelope"));
  TRY(readText(v, "version", out.version));
  TRY(readText(v, "process_id", out.processID));
  TRY(readText(v, "kind", out.kind));
  TRY(readText(v, "id", out.id));
  TRY(readText(v, "reply_to", out.replyTo));
  TRY(readInteger(v, "timestamp", out.timestamp));
  TRY(readText(v, "endpoint", out.endpoint));
  TRY(readPublicBytes(v, "payload", out.payload));
  return readPublicBytes(v, "signature", out.signature);
}

Status decodeWire(const WireValue& v, PingRequest&) { return expectObject(v, "PingRequest"); }

Status decodeWire(const WireValue& v, PingResponse& out) {
  TRY(expectObject(v, "PingResponse"));
  return readBool(v, "ok", out.ok);
}

Status decodeWire(const WireValue& v, PullRequest& out) {
  TRY(expectObject(v, "PullRequest"));
  TRY(readInteger(v, "limit", out.limit));
  TRY(readText(v, "project_id", out.projectID));
  return readTextList(v, "capabilities", out.capabilities);
}

Status decodeWire(const WireValue& v, Job& out) {
  TRY(expectObject(v, "Job"));
  TRY(readText(v, "id", out.id));
  TRY(readText(v, "session_key", out.sessionKey));
  TRY(readText(v, "message", out.message));
  TRY(readText(v, "template_id", out.templateID));
  if (const WireValue* t = v.member("template"); t != nullptr) {
    // The template is written afresh from the parsed value, so white space and escapes are
    // normalised and writeJob can put it out verbatim.
    out.templateJSON = t->isNull() ? std::string() : compactWire(*t);
  }
  TRY(readTextMap(v, "values", out.values));
  return readText(v, "callback_url", out.callbackURL);
}

Status decodeWire(const WireValue& v, PullResponse& out) {
  TRY(expectObject(v, "PullResponse"));
  const WireValue* jobs = v.member("jobs");
  if (jobs == nullptr) return {};
  if (jobs->isNull()) {
    out.jobs.clear();
    return {};
  }
  if (jobs->kind != WireValue::Kind::kArray) return fail("json: cannot unmarshal into field \"jobs\" of type []Job");
  // Decodes into a new list and swaps it in at the end, so one bad job fails the whole response
  // and leaves out.jobs as it was.
  std::vector<Job> list(jobs->items.size());
  for (size_t i = 0; i < list.size(); ++i) TRY(decodeWire(jobs->items[i], list[i]));
  out.jobs = std::move(list);
  return {};
}

Status decodeWire(const WireValue& v, Callback& out) {
  TRY(expectObject(v, "Callback"));
  TRY(readText(v, "event_id", out.eventID));
  TRY(readText(v, "event", out.event));
  TRY(readText(v, "process_id", out.processID));
  TRY(readText(v, "project_id", out.projectID));
  TRY(readText(v, "job_id", out.jobID));
  TRY(readText(v, "session_key", out.sessionKey));
  TRY(readText(v, "template_id", out.templateID));
  TRY(readText(v, "template_name", out.templateName));
  TRY(readText(v, "template_source", out.templateSource));
  TRY(readText(v, "template_source_id", out.templateSourceID));
  TRY(readText(v, "status", out.status));
  TRY(readText(v, "result", out.result));
  TRY(readText(v, "error", out.error));
  TRY(readText(v, "error_code", out.errorCode));
  TRY(readTextList(v, "missing_fields", out.missingFields));
  return readText(v, "created_at", out.createdAt);
}

Status decodeWire(const WireValue& v, Ack& out) {
  TRY(expectObject(v, "Ack"));
  TRY(readText(v, "event_id", out.eventID));
  return readBool(v, "accepted", out.accepted);
}

// ---- Keys and ids ----

Result<Identity> newIdentity() {
  initWireCrypto();
  unsigned char signPK[crypto_sign_PUBLICKEYBYTES], signSK[crypto_sign_SECRETKEYBYTES];
  unsigned char boxPK[crypto_box_PUBLICKEYBYTES], boxSK[crypto_box_SECRETKEYBYTES];
  if (crypto_sign_keypair(signPK, signSK) != 0 || crypto_box_keypair(boxPK, boxSK) != 0) {
    return fail("process identity: cannot make a key pair");
  }
  Identity id;
  id.publicKeys.signing = std::string(reinterpret_cast<const char*>(signPK), sizeof signPK);
  id.publicKeys.encryption = std::string(reinterpret_cast<const char*>(boxPK), sizeof boxPK);
  id.signingPrivate = std::string(reinterpret_cast<const char*>(signSK), sizeof signSK);
  id.encryptionPrivate = std::string(reinterpret_cast<const char*>(boxSK), sizeof boxSK);
  // Clears the stack copies once the identity holds its own. sodium_memzero is used because a
  // compiler may drop a plain memset on memory that is not read again.
  sodium_memzero(signSK, sizeof signSK);
  sodium_memzero(boxSK, sizeof boxSK);
  return id;
}

// Hashes the canonical JSON of both keys with SHA-256, so a single value identifies the pair and
// an unset key still gives a defined result.
std::string fingerprint(const PublicKeys& keys) {
  initWireCrypto();
  const std::string json = encodeWire(keys);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytesOf(json), json.size());
  return hexOf(digest, sizeof digest);
}

std::string newID() {
  initWireCrypto();
  // 32 random bytes give 64 hex digits, the id length that openJSON insists on.
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);  // aborts the program when the source fails
  return hexOf(raw, sizeof raw);
}

// ---- Envelopes ----

std::string signingBytes(const Envelope& e) {
  CanonicalWriter w;
  writeEnvelope(w, e, false);
  std::string out;
  out.reserve(kVersion.size() + 1 + w.str().size());
  // The version line ties the signature to this format, and it differs from the line that proof
  // puts in front, so the text of one cannot pass for the text of the other.
  out += kVersion;
  out += '\n';
  out += w.str();
  return out;
}

Result<Envelope> sealJSON(const Identity& sender, std::string_view processID, std::string_view kind,
                          const PublicKeys& receiver, std::string_view endpoint, std::string_view replyTo,
                          std::string_view payloadJSON) {
  return sealJSONAt(sender, processID, kind, receiver, endpoint, replyTo, payloadJSON, Clock::now());
}

Result<Envelope> sealJSONAt(const Identity& sender, std::string_view processID, std::string_view kind,
                            const PublicKeys& receiver, std::string_view endpoint, std::string_view replyTo,
                            std::string_view payloadJSON, Clock::time_point now) {
  initWireCrypto();
  // Must come before the keys are used: the code below dereferences them, and libsodium reads
  // fixed lengths from bare pointers.
  if (!sender.valid() || !receiver.valid()) return authFailure();
  // The limit applies to the JSON before sealing, and a payload of exactly that size still passes.
  if (payloadJSON.size() > kMaxPayloadJSON) return fail("process payload too large");
  // Sealing adds 48 bytes, so 100 bytes of JSON need room for 148.
  std::string sealed(payloadJSON.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(sealed.data()), bytesOf(payloadJSON), payloadJSON.size(),
                      bytesOf(*receiver.encryption)) != 0) {
    return fail("process payload cannot be sealed");
  }
  Envelope e;
  e.version = kVersion;
  e.processID = processID;
  e.kind = kind;
  e.id = newID();
  e.replyTo = replyTo;
  e.timestamp = unixSeconds(now);
  e.endpoint = endpoint;
  e.payload = std::move(sealed);
  // Built after every other member is set, because the signature covers them all, including the
  // payload in its sealed form.
  const std::string message = signingBytes(e);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, bytesOf(message), message.size(), bytesOf(*sender.signingPrivate));
  e.signature = std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  return e;
}

// The steps run from cheap to costly, and nothing is decrypted until the sender's signature holds.
// The result is the bare payload text, not yet parsed.
Result<std::string> openJSON(const Identity& receiver, std::string_view processID, std::string_view kind,
                             const PublicKeys& sender, const Envelope& e, std::string_view endpoint,
                             std::string_view replyTo, Clock::time_point now) {
  initWireCrypto();
  if (!receiver.valid() || !sender.valid()) return authFailure();
  // The expected values come from the caller, so a genuine envelope meant for another process,
  // kind, endpoint or request is refused.
  if (e.version != kVersion || e.processID != processID || e.kind != kind || e.endpoint != endpoint ||
      e.replyTo != replyTo || e.id.size() != 64) {
    return authFailure();
  }
  // The lower bound also protects the subtraction further down, which would wrap around for a
  // payload under 48 bytes. Exactly 48 bytes open to an empty text.
  if (!e.payload || e.payload->size() > kMaxSealedPayload || e.payload->size() < crypto_box_SEALBYTES) {
    return authFailure();
  }
  const std::int64_t t = unixSeconds(now);
  // Both ends are allowed. With the window of 300 seconds that the tests pin down and a current
  // time of 1000, timestamps from 700 to 1300 pass.
  if (e.timestamp < t - kTimestampWindow || e.timestamp > t + kTimestampWindow) return authFailure();
  if (!sized(e.signature, crypto_sign_BYTES)) return authFailure();
  // The bytes are rebuilt from the decoded members and not taken from the received text, so a
  // signature over any other spacing or order of members fails.
  const std::string message = signingBytes(e);
  if (crypto_sign_verify_detached(bytesOf(*e.signature), bytesOf(message), message.size(),
                                  bytesOf(*sender.signing)) != 0) {
    return authFailure();
  }
  std::string plain(e.payload->size() - crypto_box_SEALBYTES, '\0');
  // Opening a sealed box takes the receiver's public key as well as the private one, because the
  // nonce is derived from it.
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()), bytesOf(*e.payload), e.payload->size(),
                           bytesOf(*receiver.publicKeys.encryption), bytesOf(*receiver.encryptionPrivate)) != 0) {
    return authFailure();
  }
  return plain;
}

// ---- Pairing ----

Result<std::string> proof(const PairMessage& m, std::string_view secret) {
  initWireCrypto();
  // The secret arrives as base64 text; anything that does not decode to exactly 32 bytes is
  // refused with the authentication error.
  auto key = wireUnbase64(secret);
  if (!key || key->size() != crypto_auth_hmacsha256_KEYBYTES) return authFailure();
  CanonicalWriter w;
  // The proof member is left out even if it is set, so the same call serves to make a proof and to
  // check one.
  writePairMessage(w, m, false);
  std::string message;
  // The 6 is the length of ".pair" and its line break.
  message.reserve(kVersion.size() + 6 + w.str().size());
  message += kVersion;
  message += ".pair\n";
  message += w.str();
  std::string mac = secretKeyProof(message, *key);
  // Wipes the decoded key; the caller still holds the secret in its base64 form.
  sodium_memzero(key->data(), key->size());
  return mac;
}

PairingBundle newPairing(std::string_view processID, std::string_view endpoint, const PublicKeys& agent,
                         Clock::time_point now) {
  initWireCrypto();
  unsigned char secret[32];
  randombytes_buf(secret, sizeof secret);
  PairingBundle b;
  b.version = kVersion;
  b.processID = processID;
  b.endpoint = endpoint;
  b.agent = agent;
  b.pairingSecret = wireBase64(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  sodium_memzero(secret, sizeof secret);
  // A bundle made at second 1000 with the tested lifetime of 900 expires at 1900 and still pairs
  // during that second.
  b.expires = unixSeconds(now) + kBundleLifetime;
  return b;
}

Result<PairMessage> pairRequest(const PairingBundle& bundle, Clock::time_point now) {
  // The bundle is checked before anything is built from it. An expiry equal to the current second
  // still counts as valid.
  if (bundle.version != kVersion || !bundle.agent.valid() || bundle.expires < unixSeconds(now)) {
    return authFailure();
  }
  PairMessage m;
  m.version = kVersion;
  m.processID = bundle.processID;
  m.endpoint = bundle.endpoint;
  m.kind = "pair.request";
  m.nonce = newID();
  m.agent = bundle.agent;
  m.expires = bundle.expires;
  // Comes last because the proof covers every member set above; a later change to the message
  // would make it invalid.
  m.proof = TRY(proof(m, bundle.pairingSecret));
  return m;
}

Result<PublicKeys> completePair(const PairingBundle& bundle, const PairMessage& request, const PairMessage& answer,
                                Clock::time_point now) {
  // Computes the proof the answer should carry from the answer's own members. This also checks the
  // bundle's secret, and a bad one ends here.
  auto expected = proof(answer, bundle.pairingSecret);
  if (!expected) return authFailure();
  // The proof shows that the sender knows the secret; these comparisons show that the answer
  // belongs to this bundle and this request. The nonce ties it to the request, and comparing
  // fingerprints matches both agent keys at once.
  if (answer.version != kVersion || answer.kind != "pair.response" || answer.processID != bundle.processID ||
      answer.endpoint != bundle.endpoint || answer.nonce != request.nonce || answer.expires != bundle.expires ||
      bundle.expires < unixSeconds(now) || fingerprint(answer.agent) != fingerprint(bundle.agent) ||
      !answer.server || !answer.server->valid()) {
    return authFailure();
  }
  // The sizes are compared first because sodium_memcmp takes one length for both sides. It runs in
  // constant time, so the duration does not tell how many bytes matched.
  if (!answer.proof || answer.proof->size() != expected->size() ||
      sodium_memcmp(answer.proof->data(), expected->data(), expected->size()) != 0) {
    return authFailure();
  }
  // These are the keys for the caller to pin; their presence and lengths were checked above.
  return *answer.server;
}

}  // namespace kelto::processwire
