// The process wire format between the agent and a project process's server: key pairs, the
// one-time setup bundle and the pairing messages, the signed and sealed envelope, and the
// payload records inside it. Self-contained: no storage, no HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "processes/wire/wire_json.hpp"

namespace kelto::processwire {

inline constexpr std::string_view kVersion = "kelto.process.v1";
// A payload's JSON may be at most this long at sealing; a received sealed payload at most twice.
inline constexpr size_t kMaxPayloadJSON = 2097152;
inline constexpr size_t kMaxSealedPayload = 4194304;
inline constexpr std::int64_t kTimestampWindow = 300;  // seconds either way
inline constexpr std::int64_t kBundleLifetime = 900;

using Clock = std::chrono::system_clock;

// "process peer authentication failed": every failed check of keys, identity of the exchange,
// size, time window, signature, sealed box or pairing proof. Found through wrapping.
[[nodiscard]] const Error& errAuthentication();

// Byte fields are raw bytes; nullopt is an absent field (written null).
struct PublicKeys {
  std::optional<std::string> signing;     // Ed25519, 32 bytes
  std::optional<std::string> encryption;  // X25519, 32 bytes
  [[nodiscard]] bool valid() const;
};

struct Identity {
  PublicKeys publicKeys;
  std::optional<std::string> signingPrivate;     // 64 bytes: seed then public key
  std::optional<std::string> encryptionPrivate;  // 32 bytes
  [[nodiscard]] bool valid() const;
};

struct PairingBundle {
  std::string version;
  std::string processID;
  std::string endpoint;
  PublicKeys agent;
  std::string pairingSecret;  // 32 bytes in padded standard base64
  std::int64_t expires = 0;   // Unix seconds
};

struct PairMessage {
  std::string version;
  std::string processID;
  std::string endpoint;
  std::string kind;   // "pair.request" or "pair.response"
  std::string nonce;  // 64 hex digits
  PublicKeys agent;
  std::optional<PublicKeys> server;  // only in the answer
  std::int64_t expires = 0;
  std::optional<std::string> proof;  // HMAC-SHA256, 32 bytes
};

struct Envelope {
  std::string version;
  std::string processID;
  std::string kind;
  std::string id;       // 64 hex digits
  std::string replyTo;  // empty in a request
  std::int64_t timestamp = 0;
  std::string endpoint;
  std::optional<std::string> payload;  // the sealed box
  std::optional<std::string> signature;
};

// The payload records.
struct PingRequest {};
struct PingResponse {
  bool ok = false;
};

struct PullRequest {
  std::int64_t limit = 0;
  std::string projectID;
  std::vector<std::string> capabilities;
};

struct Job {
  std::string id;
  std::string sessionKey;
  std::string message;
  std::string templateID;
  // The one-time template definition as canonical compact JSON; empty when absent (null counts
  // as absent).
  std::string templateJSON;
  std::optional<std::map<std::string, std::string>> values;
  std::string callbackURL;
};

struct PullResponse {
  std::vector<Job> jobs;
};

struct Callback {
  std::string eventID;
  std::string event;
  std::string processID;
  std::string projectID;
  std::string jobID;
  std::string sessionKey;
  std::string templateID;
  std::string templateName;
  std::string templateSource;
  std::string templateSourceID;
  std::string status;
  std::string result;
  std::string error;
  std::string errorCode;
  std::vector<std::string> missingFields;
  std::string createdAt;
};

struct Ack {
  std::string eventID;
  bool accepted = false;
};

// Canonical JSON of every record, and the decoders (names without case, unknown members
// ignored, the last of repeated members winning).
[[nodiscard]] std::string encodeWire(const PublicKeys& v);
[[nodiscard]] std::string encodeWire(const Identity& v);
[[nodiscard]] std::string encodeWire(const PairingBundle& v);
[[nodiscard]] std::string encodeWire(const PairMessage& v);
[[nodiscard]] std::string encodeWire(const Envelope& v);
[[nodiscard]] std::string encodeWire(const PingRequest& v);
[[nodiscard]] std::string encodeWire(const PingResponse& v);
[[nodiscard]] std::string encodeWire(const PullRequest& v);
[[nodiscard]] std::string encodeWire(const Job& v);
[[nodiscard]] std::string encodeWire(const PullResponse& v);
[[nodiscard]] std::string encodeWire(const Callback& v);
[[nodiscard]] std::string encodeWire(const Ack& v);

[[nodiscard]] Status decodeWire(const WireValue& v, PublicKeys& out);
[[nodiscard]] Status decodeWire(const WireValue& v, Identity& out);
[[nodiscard]] Status decodeWire(const WireValue& v, PairingBundle& out);
[[nodiscard]] Status decodeWire(const WireValue& v, PairMessage& out);
[[nodiscard]] Status decodeWire(const WireValue& v, Envelope& out);
[[nodiscard]] Status decodeWire(const WireValue& v, PingRequest& out);
[[nodiscard]] Status decodeWire(const WireValue& v, PingResponse& out);
[[nodiscard]] Status decodeWire(const WireValue& v, PullRequest& out);
[[nodiscard]] Status decodeWire(const WireValue& v, Job& out);
[[nodiscard]] Status decodeWire(const WireValue& v, PullResponse& out);
[[nodiscard]] Status decodeWire(const WireValue& v, Callback& out);
[[nodiscard]] Status decodeWire(const WireValue& v, Ack& out);

// Parses JSON text into a record.
template <class T>
[[nodiscard]] Status decodeWireText(std::string_view json, T& out) {
  WireValue v = TRY(parseWire(json));
  return decodeWire(v, out);
}

// Makes libsodium ready; every operation below calls it, and the entry once at start.
void initWireCrypto();

// A fresh key pair for each side of one process, or the random source's failure.
[[nodiscard]] Result<Identity> newIdentity();
// SHA-256 of the keys' canonical JSON, 64 lower-case hex digits.
[[nodiscard]] std::string fingerprint(const PublicKeys& keys);
// 64 lower-case hex digits from 32 fresh random bytes.
[[nodiscard]] std::string newID();

// The bytes an envelope's signature covers, rebuilt from its members.
[[nodiscard]] std::string signingBytes(const Envelope& e);
// The pairing proof of a message under the bundle's secret (base64 of exactly 32 bytes).
[[nodiscard]] Result<std::string> proof(const PairMessage& m, std::string_view secret);

// Seals the payload JSON for the receiver and signs the envelope; the clock is read here
// (sealAt takes the time, for tests of the window).
[[nodiscard]] Result<Envelope> sealJSON(const Identity& sender, std::string_view processID, std::string_view kind,
                                        const PublicKeys& receiver, std::string_view endpoint,
                                        std::string_view replyTo, std::string_view payloadJSON);
[[nodiscard]] Result<Envelope> sealJSONAt(const Identity& sender, std::string_view processID, std::string_view kind,
                                          const PublicKeys& receiver, std::string_view endpoint,
                                          std::string_view replyTo, std::string_view payloadJSON,
                                          Clock::time_point now);
template <class T>
[[nodiscard]] Result<Envelope> seal(const Identity& sender, std::string_view processID, std::string_view kind,
                                    const PublicKeys& receiver, std::string_view endpoint, std::string_view replyTo,
                                    const T& payload) {
  return sealJSON(sender, processID, kind, receiver, endpoint, replyTo, encodeWire(payload));
}

// Checks an envelope against every expectation and returns its opened payload JSON.
[[nodiscard]] Result<std::string> openJSON(const Identity& receiver, std::string_view processID,
                                           std::string_view kind, const PublicKeys& sender, const Envelope& e,
                                           std::string_view endpoint, std::string_view replyTo,
                                           Clock::time_point now);
// As openJSON, decoding the payload into out ("invalid process payload: ..." when it does not).
template <class T>
[[nodiscard]] Status open(const Identity& receiver, std::string_view processID, std::string_view kind,
                          const PublicKeys& sender, const Envelope& e, std::string_view endpoint,
                          std::string_view replyTo, Clock::time_point now, T& out) {
  std::string json = TRY(openJSON(receiver, processID, kind, sender, e, endpoint, replyTo, now));
  if (auto st = decodeWireText(json, out); !st) {
    return fail(Error::wrap("invalid process payload", st.error()));
  }
  return {};
}

// A setup bundle with a fresh secret, void 900 seconds after now.
[[nodiscard]] PairingBundle newPairing(std::string_view processID, std::string_view endpoint,
                                       const PublicKeys& agent, Clock::time_point now);
// The proved "pair.request" for a bundle that is still good.
[[nodiscard]] Result<PairMessage> pairRequest(const PairingBundle& bundle, Clock::time_point now);
// The server's keys from an answer that matches the bundle and the request in every member.
[[nodiscard]] Result<PublicKeys> completePair(const PairingBundle& bundle, const PairMessage& request,
                                              const PairMessage& answer, Clock::time_point now);

}  // namespace kelto::processwire
