// keltomac-dev: the app's core operations from a terminal, without a window.
#include <glib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/local_agent/terminal_command.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/setup_form.hpp"
#include "desktop/core/site_certs/certificate_inspection.hpp"
#include "desktop/core/site_certs/certificate_prompts.hpp"
#include "desktop/core/site_certs/certificate_store.hpp"
#include "desktop/core/window_logic.hpp"

namespace {

using keltomac::LocalAgent;

// Goes to stderr, so a script that captures stdout gets results and not this text. The return
// value lets a command end with `return usage();`, and main passes that 2 on as the exit status.
int usage() {
  std::fprintf(stderr,
               "usage: keltomac-dev install --provider P [--key K] [--model M] [--base-url U] [--name N]\n"
               "       keltomac-dev login\n"
               "       keltomac-dev setup-go cloud|local|remote [--name N] [--provider P] [--key K] [--model M]\n"
               "                    [--base-url U] [--url U]\n"
               "       keltomac-dev terminal-command [--shell PATH]\n"
               "       keltomac-dev version-less A B\n"
               "       keltomac-dev cert inspect --host H --port P [--flags N] CHAIN.pem\n"
               "       keltomac-dev cert origin HOST PORT\n"
               "       keltomac-dev cert remember|forget|allows CERT.json\n"
               "       keltomac-dev cert list\n"
               "       keltomac-dev cert alert --cert CERT.json [--previous CERT.json]\n");
  return 2;
}

// As the setup window's install action: the agent, then its entry first and started at launch.
int install(const std::vector<std::string>& args) {
  // Each flag name points at the field of engine it fills, so the loop below writes values
  // straight into place and needs no branch per flag.
  std::map<std::string, std::string*> flags;
  LocalAgent::Engine engine;
  flags["--provider"] = &engine.provider;
  flags["--key"] = &engine.key;
  flags["--model"] = &engine.model;
  flags["--base-url"] = &engine.baseURL;
  flags["--name"] = &engine.agentName;
  bool provider = false;
  // Arguments go in pairs, the flag at i and its value at i + 1. With `--provider P --key` the
  // size is 3, so at i = 2 there is no value left and usage is shown before anything is installed.
  // A flag given twice keeps its last value.
  for (size_t i = 0; i < args.size(); i += 2) {
    auto it = flags.find(args[i]);
    if (it == flags.end() || i + 1 >= args.size()) return usage();
    *it->second = args[i + 1];
    // Records that the flag was given, not what it held: an empty value still counts here.
    provider = provider || args[i] == "--provider";
  }
  if (!provider) return usage();
  auto& local = LocalAgent::shared();
  // The agent list and the autostart setting are changed only after this succeeds; a failed
  // installation returns with both untouched by the lines below.
  if (auto st = local.install(engine); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  keltomac::putLocalEntryFirst(local.entry());
  keltomac::defaults().set("localAgentAutostart", true);
  // Said once it is all done, so a reader knows where things went and what happens next.
  std::printf("installed the agent in %s (provider %s%s%s)\n", keltomac::agentDir().c_str(), engine.provider.c_str(),
              engine.model.empty() ? "" : ", model ", engine.model.c_str());
  std::printf("its page %s is the first agent of %s; KeltoMac starts it, signs in and stops it at quit\n",
              local.entry().url.c_str(), keltomac::defaultsPath().c_str());
  std::printf("its output goes to %s\n", keltomac::agentLogPath().c_str());
  return 0;
}

// What the setup window's main button does with these values, without installing anything.
int setupGo(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  keltomac::SetupForm form;
  const std::map<std::string, keltomac::SetupMode> modes = {
      {"cloud", keltomac::SetupMode::kCloud}, {"local", keltomac::SetupMode::kLocal}, {"remote", keltomac::SetupMode::kRemote}};
  auto mode = modes.find(args[0]);
  if (mode == modes.end()) return usage();
  form.mode = mode->second;
  // The form holds a provider as an index into kSetupProviders, so the flag's text waits in this
  // local until it is looked up below. Without --provider the first one in the table is used.
  std::string provider = std::string(keltomac::kSetupProviders[0].id);
  std::map<std::string, std::string*> flags = {{"--name", &form.name},         {"--provider", &provider},
                                               {"--key", &form.key},           {"--model", &form.model},
                                               {"--base-url", &form.baseURL}, {"--url", &form.remoteURL}};
  // Starts at 1 because args[0] is the mode; from there the pairs are read as in install.
  for (size_t i = 1; i < args.size(); i += 2) {
    auto it = flags.find(args[i]);
    if (it == flags.end() || i + 1 >= args.size()) return usage();
    *it->second = args[i + 1];
  }
  // Copied after the loop, when --name has its final value: cloudName has no flag of its own, so
  // the one name serves every mode.
  form.cloudName = form.name;
  // -1 means no match yet. An id missing from the table leaves it there and ends in usage, in
  // remote mode too, since the check does not look at the mode.
  form.provider = -1;
  for (size_t i = 0; i < keltomac::kSetupProviders.size(); ++i) {
    if (keltomac::kSetupProviders[i].id == provider) form.provider = static_cast<int>(i);
  }
  if (form.provider < 0) return usage();
  std::printf("%s\n", keltomac::setupOutcomeJSON(keltomac::setupGo(form)).dump().c_str());
  return 0;
}

// The terminal command for this user, as the app's start and menu bring it up to date.
int terminalCommand(const std::vector<std::string>& args) {
  auto tc = keltomac::TerminalCommand::current();
  // Either no arguments or exactly this pair is accepted. The shell is the one value replaced; the
  // others stay as current() gave them.
  if (args.size() == 2 && args[0] == "--shell") {
    tc.shell = args[1];
  } else if (!args.empty()) {
    return usage();
  }
  // The outcome is in the printed JSON; the exit status is 0 whatever it says.
  std::printf("%s\n", tc.install().toJSON().dump().c_str());
  return 0;
}

// Turns the callback of LocalAgent::login into a plain blocking call by running GLib's default
// main context until the answer is in. Passing TRUE lets each iteration sleep until there is an
// event, so the loop does not spin. The callback writes to locals by reference, which holds
// because the function stays in the loop until done is set. Two lines are printed, the session
// cookie and then true or false, and the exit status is 0 for both answers.
int login() {
  bool done = false, ok = false;
  LocalAgent::shared().login([&](bool answer) {
    ok = answer;
    done = true;
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  std::printf("%s\n%s\n", LocalAgent::shared().sessionCookie().c_str(), ok ? "true" : "false");
  return 0;
}

// ---- site certificates ----

std::optional<long long> integerArg(const std::string& text) {
  long long v = 0;
  // The whole text must be a number: "443x" stops at the x, so end is short of the text's end and
  // the result is nullopt. Empty text, a leading plus and a value too large for long long fail as
  // well. A minus is accepted, so callers check the range themselves.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Options as pairs ("--name value"), then the plain arguments in order; nullopt on a stray option.
struct CertArgs {
  std::map<std::string, std::string> options;
  std::vector<std::string> plain;
};
// Options and plain arguments may come in any order: `a.pem --port 443` and `--port 443 a.pem`
// give the same result. The word after an option is its value even when it starts with "--", and a
// repeated option keeps the last one.
std::optional<CertArgs> certArgs(const std::vector<std::string>& args, const std::vector<std::string>& known) {
  CertArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!args[i].starts_with("--")) {
      out.plain.push_back(args[i]);
      continue;
    }
    if (std::find(known.begin(), known.end(), args[i]) == known.end() || i + 1 >= args.size()) return std::nullopt;
    out.options[args[i]] = args[i + 1];
    // Steps over the value just stored; the loop's own increment then moves to the next argument.
    ++i;
  }
  return out;
}

// Says on stderr why there is no certificate, so callers just return 1 on nullopt.
std::optional<keltomac::BrowserCertificate> readCertificate(const std::string& path) {
  auto text = kelto::readFile(path);
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().text().c_str());
    return std::nullopt;
  }
  // The false turns parse exceptions off: malformed text becomes a discarded JSON value that is
  // handed to fromJSON, instead of an exception that would end the program.
  auto record = keltomac::BrowserCertificate::fromJSON(nlohmann::json::parse(*text, nullptr, false));
  if (!record) std::fprintf(stderr, "%s does not hold a certificate record\n", path.c_str());
  return record;
}

int certInspect(const std::vector<std::string>& args) {
  auto a = certArgs(args, {"--host", "--port", "--flags"});
  if (!a || a->plain.size() != 1 || !a->options.contains("--host") || !a->options.contains("--port")) return usage();
  auto port = integerArg(a->options["--port"]);
  // The engine's usual report for a site it does not trust: an unknown authority.
  auto flags = a->options.contains("--flags") ? integerArg(a->options["--flags"]) : std::optional<long long>(1);
  // The flags must fit in 16 bits, 0 to 65535, before they are cast to unsigned below; 65536 or -1
  // ends in usage. The port is only known to be an integer here, and BrowserTLSOrigin::make
  // decides on it.
  if (!port || !flags || *flags < 0 || *flags > 0xFFFF) return usage();
  auto pem = kelto::readFile(a->plain[0]);
  if (!pem) {
    std::fprintf(stderr, "%s\n", pem.error().text().c_str());
    return 1;
  }
  using keltomac::BrowserCertificateInspection;
  // The verdict starts as invalid, so a host and port that make no origin still print a verdict as
  // JSON and exit with 0, without an inspection.
  BrowserCertificateInspection verdict{BrowserCertificateInspection::Invalid{BrowserCertificateInspection::kNotValidated}};
  if (auto origin = keltomac::BrowserTLSOrigin::make(a->options["--host"], *port)) {
    keltomac::BrowserServerTrust trust{keltomac::certificateBlocksDER(*pem), static_cast<unsigned>(*flags)};
    verdict = BrowserCertificateInspection::inspect(trust, *origin, keltomac::referenceTimeNow());
  }
  std::printf("%s\n", verdict.toJSON().dump().c_str());
  return 0;
}

int certAlert(const std::vector<std::string>& args) {
  auto a = certArgs(args, {"--cert", "--previous"});
  if (!a || !a->plain.empty() || !a->options.contains("--cert")) return usage();
  auto cert = readCertificate(a->options["--cert"]);
  if (!cert) return 1;
  std::optional<keltomac::BrowserCertificate> previous;
  // The assignment inside the condition reads the file only when the option was given. One that
  // cannot be read ends the command, rather than showing the alert as if there had been no earlier
  // certificate.
  if (a->options.contains("--previous") && !(previous = readCertificate(a->options["--previous"]))) return 1;
  // The decision handler does nothing, because the request is only built to get the alert's texts
  // and buttons from it.
  auto request = keltomac::BrowserCertificateRequest::make(*cert, previous, "keltomac-dev", std::chrono::minutes(2),
                                                           [](keltomac::CertificateDecision) {});
  auto alert = keltomac::BrowserCertificatePrompts::makeAlert(*request);
  nlohmann::json out = {{"title", alert.title}, {"info", alert.info}, {"detail", alert.detail}, {"buttons", alert.buttons}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// Takes its arguments by value so the subcommand's name can be removed and the rest passed on as
// that subcommand's own.
int cert(std::vector<std::string> args) {
  if (args.empty()) return usage();
  std::string what = args[0];
  args.erase(args.begin());
  if (what == "inspect") return certInspect(args);
  if (what == "alert") return certAlert(args);
  if (what == "origin" && args.size() == 2) {
    auto port = integerArg(args[1]);
    // A port that is not an integer gives no origin either, so both cases share the exit status 1
    // below.
    auto origin = port ? keltomac::BrowserTLSOrigin::make(args[0], *port) : std::nullopt;
    if (!origin) return 1;
    std::printf("%s\n", origin->address().c_str());
    return 0;
  }
  // Fetched only here, so inspect, alert and origin, which have returned by now, do not touch the
  // store.
  auto& store = keltomac::BrowserCertificateStore::shared();
  if (what == "list" && args.empty()) {
    for (const auto& r : store.records()) std::printf("%s %s\n", r.origin.address().c_str(), r.fingerprint.c_str());
    return 0;
  }
  // Checked before the file is read, so an unknown subcommand gets usage and not an error about
  // its file. `list` with extra arguments ends here too. Past this line exactly one of the three
  // ifs below applies.
  if (args.size() != 1 || (what != "remember" && what != "forget" && what != "allows")) return usage();
  auto record = readCertificate(args[0]);
  if (!record) return 1;
  if (what == "remember") store.remember(*record);
  if (what == "forget") store.forget(*record);
  // Only allows prints a result, and its exit status is 0 for false as well.
  if (what == "allows") std::printf("%s\n", store.allows(*record, keltomac::referenceTimeNow()) ? "true" : "false");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "install") return install(args);
  // The argument count is part of the match: login with anything after it, or version-less without
  // exactly two versions, falls through to usage at the end.
  if (command == "login" && args.empty()) return login();
  if (command == "setup-go") return setupGo(args);
  if (command == "terminal-command") return terminalCommand(args);
  if (command == "cert") return cert(args);
  if (command == "version-less" && args.size() == 2) {
    std::printf("%s\n", keltomac::versionLess(args[0], args[1]) ? "true" : "false");
    return 0;
  }
  return usage();
}
