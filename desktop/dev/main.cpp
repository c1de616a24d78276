// keltomac-dev: the app's core operations from a terminal, without a window.
#include <glib.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "desktop/core/defaults.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/window_logic.hpp"

namespace {

using keltomac::LocalAgent;

int usage() {
  std::fprintf(stderr,
               "usage: keltomac-dev install --provider P [--key K] [--model M] [--base-url U] [--name N]\n"
               "       keltomac-dev login\n"
               "       keltomac-dev version-less A B\n");
  return 2;
}

// As the setup window's install action: the agent, then its entry first and started at launch.
int install(const std::vector<std::string>& args) {
  std::map<std::string, std::string*> flags;
  LocalAgent::Engine engine;
  flags["--provider"] = &engine.provider;
  flags["--key"] = &engine.key;
  flags["--model"] = &engine.model;
  flags["--base-url"] = &engine.baseURL;
  flags["--name"] = &engine.agentName;
  bool provider = false;
  for (size_t i = 0; i < args.size(); i += 2) {
    auto it = flags.find(args[i]);
    if (it == flags.end() || i + 1 >= args.size()) return usage();
    *it->second = args[i + 1];
    provider = provider || args[i] == "--provider";
  }
  if (!provider) return usage();
  auto& local = LocalAgent::shared();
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "install") return install(args);
  if (command == "login" && args.empty()) return login();
  if (command == "version-less" && args.size() == 2) {
    std::printf("%s\n", keltomac::versionLess(args[0], args[1]) ? "true" : "false");
    return 0;
  }
  return usage();
}
