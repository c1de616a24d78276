// The process wire format and exchange beside bare work: sealing and opening a 64 KiB payload
// (canonical JSON, sealed box, Ed25519 signature, base64 and every check) beside the bare
// libsodium calls on the same bytes; and a verification round trip to the fake job server (a
// sealed ping through the agent's hardened POST, with its fresh transport) beside a bare libcurl
// POST of an unsigned body that the same server refuses at once. Medians; under callgrind each
// part is also dumped on its own.
//
//   process_wire_bench [fake-server-dir]   (run tests' process_server.npm_ci once first)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include "app/schema_steps.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "fakes/process_server_fake.hpp"
#include "processes/process_access.hpp"
#include "processes/process_exchange.hpp"
#include "processes/process_store.hpp"
#include "processes/wire/process_wire.hpp"
#include "processes/wire/wire_json.hpp"
#include "projects/project_store.hpp"
#include "session/vault_seal.hpp"

namespace {

namespace pw = kelto::processwire;
using kelto::bench::die;

constexpr const char* kProgram = "process_wire_bench";

// What the format adds up to, without any of it: seal, sign the sealed bytes, verify, open.
void bareCrypto(const pw::Identity& sender, const pw::Identity& receiver, const std::string& payload) {
  // Both key optionals are dereferenced without a test, so the identities passed in must hold
  // their encryption and signing keys, as those main gets from newIdentity do.
  const auto* rpk = reinterpret_cast<const unsigned char*>(receiver.publicKeys.encryption->data());
  const auto* rsk = reinterpret_cast<const unsigned char*>(receiver.encryptionPrivate->data());
  // A sealed box is longer than its text by a fixed 48 bytes, the sender's one-time public key
  // (32) and the authentication tag (16), so a payload of 65,536 bytes needs 65,584.
  std::string sealed(payload.size() + crypto_box_SEALBYTES, '\0');
  auto* sealedBytes = reinterpret_cast<unsigned char*>(sealed.data());
  // Sealing takes the receiver's public key alone, and the box does not show who made it; the
  // signature over the sealed bytes below ties it to the sender.
  crypto_box_seal(sealedBytes, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), rpk);
  unsigned char sig[crypto_sign_BYTES];
  const auto* ssk = reinterpret_cast<const unsigned char*>(sender.signingPrivate->data());
  const auto* spk = reinterpret_cast<const unsigned char*>(sender.publicKeys.signing->data());
  // The length pointer may be null because a detached Ed25519 signature always has
  // crypto_sign_BYTES bytes.
  crypto_sign_detached(sig, nullptr, sealedBytes, sealed.size(), ssk);
  if (crypto_sign_verify_detached(sig, sealedBytes, sealed.size(), spk) != 0) die(kProgram, "bare verify failed");
  std::string opened(payload.size(), '\0');
  // Opening needs the public key beside the private one, since the nonce is derived from the
  // one-time key and the receiver's public key. A changed byte or a wrong key gives a non-zero
  // result, which ends the run.
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(opened.data()), sealedBytes, sealed.size(), rpk, rsk) != 0) {
    die(kProgram, "bare open failed");
  }
}

// One full trip: the sender seals and signs for the receiver, the envelope is turned into text and
// parsed again, and the receiver opens it with the sender's public keys. Both ends are given the
// same process id, kind, URL and empty argument. Any failure ends the run, so a timing never
// includes a refused message.
void wireRound(const pw::Identity& sender, const pw::Identity& receiver, const std::string& payload) {
  auto e = pw::sealJSON(sender, "proc_bench", "pull", receiver.publicKeys, "https://jobs.example/pull", "", payload);
  if (!e) die(kProgram, e.error().text());
  // The envelope travels as text and is read back, as both sides do.
  pw::Envelope read;
  if (auto st = pw::decodeWireText(pw::encodeWire(*e), read); !st) die(kProgram, st.error().text());
  auto opened = pw::openJSON(receiver, "proc_bench", "pull", sender.publicKeys, read, "https://jobs.example/pull", "",
                             pw::Clock::now());
  if (!opened) die(kProgram, opened.error().text());
}

// libcurl takes a return value other than the number of bytes offered as a write error and aborts
// the transfer, so the full size * n is reported. Without a callback the answer body would go to
// stdout, among the results.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The caller passes the same handle each time, so libcurl can keep the connection and spare later
// calls the TCP connect.
void barePost(CURL* curl, const std::string& url) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Setting this option also makes the request a POST. libcurl keeps the pointer and does not copy
  // the body, which is fine for a literal that lives as long as the program.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{\"kind\":\"ping\"}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  // An HTTP error status still counts as CURLE_OK, because CURLOPT_FAILONERROR is not set. The
  // server's refusal therefore passes here and only a transport failure ends the run.
  if (curl_easy_perform(curl) != CURLE_OK) die(kProgram, "bare POST failed");
}

// Builds a project, a process in it and a completed pairing, in that order, because each step uses
// what the one before stored. The server must already be running, since its pull URL goes into the
// process and into the bundle.
kelto::ProjectProcess pairedProcess(kelto::testing::ProcessServerFake& server, kelto::Database& db) {
  kelto::ProjectProcess p;
  auto project = kelto::saveProjectWithModelSwitch({.name = "Bench"});
  if (!project) die(kProgram, project.error().text());
  p.projectID = project->id;
  p.name = "bench";
  p.pullURL = server.pullURL();
  p.interval = 60;
  p.concurrency = 1;
  p.timeout = 3600;
  // The save takes p itself, and p.id is read from here on although nothing in this function sets
  // it; the key lookup and the row update below both depend on that id.
  if (auto st = kelto::saveProjectProcess(std::nullopt, p); !st) die(kProgram, st.error().text());
  auto keys = kelto::processIdentity(p.id);
  if (!keys) die(kProgram, keys.error().text());
  const pw::PairingBundle bundle = pw::newPairing(p.id, p.pullURL, keys->identity.publicKeys, pw::Clock::now());
  const std::string json = pw::encodeWire(bundle);
  // The row gets the encrypted form of the very text that the server is handed in plain below, so
  // both ends hold the same bundle.
  auto sealed = kelto::vaultEncrypt(json);
  if (!sealed) die(kProgram, sealed.error().text());
  if (auto r = db.exec(kelto::Context::background(), "UPDATE project_processes SET pairing=? WHERE id=?",
                       kelto::dbArgs(*sealed, p.id));
      !r) {
    die(kProgram, r.error().text());
  }
  // The server has to hold the bundle before the agent pairs, because pairing is an exchange with
  // that server.
  server.holdBundle(nlohmann::json::parse(json));
  if (auto st = kelto::pairProjectProcess(kelto::Context::background(), p); !st) die(kProgram, st.error().text());
  // Pairing changes what is stored, so the process is read back and that copy is returned instead
  // of the one filled in above.
  auto read = kelto::readProjectProcess(p.id);
  if (!read) die(kProgram, read.error().text());
  return *read;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the fake server is started further down; the last argument 1 replaces a value
  // already in the environment.
  if (argc > 1) ::setenv("KELTO_PROCESS_SERVER_DIR", argv[1], 1);
  // Comes before the first key is made and before bareCrypto, which calls libsodium directly and
  // does no set-up of its own.
  pw::initWireCrypto();
  const bool valgrind = kelto::bench::underValgrind();

  auto sender = pw::newIdentity();
  auto receiver = pw::newIdentity();
  if (!sender || !receiver) die(kProgram, "cannot make identities");
  // A pull answer's worth of text: a job list of about 64 KiB.
  std::string payload = "{\"jobs\":[";
  // Whole entries are added until the text reaches 65,536 bytes, so it passes that mark by less
  // than one entry (about 120 bytes) plus the closing two. The printed size is the real one.
  for (int i = 0; payload.size() < 65536; ++i) {
    // Doubled braces print as single ones, and the first placeholder is the separator: nothing
    // before job 0, a comma before each later job, so the second entry begins with ,{"id":"job-1".
    payload += fmt::format("{}{{\"id\":\"job-{}\",\"template_id\":\"tpl_a\",\"values\":{{\"domain\":\"site{}.example\"}},"
                           "\"callback_url\":\"https://jobs.example/cb/{}\"}}",
                           i == 0 ? "" : ",", i, i, i);
  }
  payload += "]}";

  const long n = valgrind ? 5 : 400;
  kelto::bench::countedSection("wire_seal_open", [&] { wireRound(*sender, *receiver, payload); });
  kelto::bench::countedSection("bare_seal_open", [&] { bareCrypto(*sender, *receiver, payload); });
  const double wire = kelto::bench::nsPerOp(n, [&] { wireRound(*sender, *receiver, payload); });
  const double bare = kelto::bench::nsPerOp(n, [&] { bareCrypto(*sender, *receiver, payload); });
  std::printf("seal+open %zu-byte payload: wire format %.1f us, bare libsodium %.1f us (%.2fx)\n", payload.size(),
              wire / 1000, bare / 1000, wire / bare);

  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal. After the call tmpl holds the real directory name, which the config, the
  // database path and the final removal use.
  char tmpl[] = "/tmp/process-wire-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die(kProgram, "mkdtemp failed");
  // Starts from a copy of the current config and changes two fields; it is published before the
  // database is opened and before any store call runs.
  kelto::Config cfg = *kelto::config();
  cfg.dataDir = tmpl;
  cfg.standalone = true;
  kelto::publishConfig(cfg);
  auto opened = kelto::openSQLiteDatabase(std::string(tmpl) + "/agent.db");
  if (!opened) die(kProgram, opened.error().text());
  // The store functions called later take no database argument, so the open one is registered
  // here, before the schema steps and the first save.
  kelto::setAgentDB(*opened);
  if (auto st = kelto::initializeDatabaseSchema(**opened, kelto::agentSchemaSteps()); !st) {
    die(kProgram, st.error().text());
  }
  auto server = kelto::testing::ProcessServerFake::start();
  if (!server) die(kProgram, server.error().text());
  const kelto::ProjectProcess p = pairedProcess(**server, **opened);

  CURL* curl = curl_easy_init();
  const int runs = valgrind ? 5 : 300;
  // Every run verifies the same paired process p, read once before timing, so set-up and pairing
  // stay out of the figures.
  auto verify = [&] {
    if (auto st = kelto::verifyProjectProcess(kelto::Context::background(), p); !st) die(kProgram, st.error().text());
  };
  kelto::bench::countedSection("verify_round_trip", verify);
  kelto::bench::countedSection("bare_post", [&] { barePost(curl, (*server)->pullURL()); });
  const auto ours = kelto::bench::timeRequests(runs, verify, valgrind ? 1 : 20);
  const auto plain = kelto::bench::timeRequests(runs, [&] { barePost(curl, (*server)->pullURL()); }, valgrind ? 1 : 20);
  std::printf("verify round trip: agent %.3f ms (p95 %.3f), bare libcurl POST %.3f ms (p95 %.3f)\n", ours.medianMs,
              ours.p95Ms, plain.medianMs, plain.p95Ms);
  // The handle goes before the server so that its kept connection is closed first; the database is
  // closed before its directory is removed.
  curl_easy_cleanup(curl);
  server->reset();
  (void)(*opened)->close();
  std::filesystem::remove_all(tmpl);
  return 0;
}
