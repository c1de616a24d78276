// Process entry: program modes, help, subcommands, the stdio MCP server, and the start-up order
// of the agent service.
#include "core/entry.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>

#include "base/context.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/signals.hpp"
#include "channels/channel_services.hpp"
#include "core/agent_mux.hpp"
#include "core/build_info.hpp"
#include "core/cli.hpp"
#include "core/commands.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/demo_gate.hpp"
#include "core/env.hpp"
#include "core/parent_watch.hpp"
#include "core/program_path.hpp"
#include "knowledge/knowledge_services.hpp"
#include "mail/mail_services.hpp"
#include "manager/manager_services.hpp"
#include "mcp/mcp_services.hpp"
#include "models/model_services.hpp"
#include "ops/ops_services.hpp"
#include "ops/sidecar_env.hpp"
#include "projects/project_services.hpp"
#include "tools/agent_tools_services.hpp"
#include "tui/tui.hpp"
#include "turns/message_queue.hpp"
#include "voice/voice_services.hpp"
#include "webui/webui_server.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

// Set once the agent service installed its own handling of SIGINT and SIGTERM; before that a
// signal ends the process the way the signal's default action would.
std::atomic<bool> serviceSignalsInstalled{false};

void onTerminationSignal(int sig) {
  if (!serviceSignalsInstalled.load()) {
    std::signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(sig);
    exitProcess(128 + sig);  // not reached: the default action ends the process
  }
  meshManager()->close();
  stopLocalScheduler();
  exitProcess(0);
}

// A background task for the life of the process; never joined.
void startTask(const char* name, std::function<void()> fn) {
  std::thread t(std::move(fn));
  pthread_setname_np(t.native_handle(), name);
  t.detach();
}

[[noreturn]] void fatal(const std::string& line) {
  KLOG("{}", line);
  exitProcess(1);
}

std::vector<std::string> argsAfter(const std::vector<std::string>& args, size_t n) {
  if (n >= args.size()) return {};
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(n), args.end());
}

bool hasArg(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

int runStdioMCP() {
  setLogDiscard(false);
  const char* kbEndpoint = std::getenv("KELTO_CLI_KB_ENDPOINT");
  const char* kbOnly = std::getenv("KELTO_MCP_KB_ONLY");
  const bool needDB = (kbEndpoint == nullptr || *kbEndpoint == '\0') &&
                      !(kbOnly != nullptr && std::string_view(kbOnly) == "1");
  if (needDB) {
    if (auto st = initDB(); !st) {
      KLOG("[mcp] initDB failed: {}", st.error().text());
      return 0;
    }
  }
  runMCPServer();
  if (needDB) closeDB();
  return 0;
}

[[noreturn]] void runAgentService() {
  // 8 and 9.
  watchParent();
  verifyAgentUsername();

  // 10 and 11: a pending migration before the database opens.
  if (auto st = runPendingDatabaseMigration(); !st) {
    fatal("[database-migration] Cannot safely finish migration startup: " + st.error().text());
  }
  if (auto st = initDB(); !st) fatal("[fatal] Failed to initialize database: " + st.error().text());
  if (auto st = removeStaleTempFiles(config()->dataDir); !st) KLOG("[files] stale temporary files: {}", st.error());

  // 12 to 19.
  startMesh();
  if (!isPlimboMetaTransport(http::defaultTransport())) {
    http::setDefaultTransport(plimboMetaTransport(http::defaultTransport()));
  }
  warmPlimboTemplates();
  auto cfg = config();
  if (!cfg->workspaceDir.empty()) {
    (void)makeDirs(cfg->workspaceDir, 0755);  // a failure is ignored: tools report it when used
  }
  startTask("network-access", startupNetworkAccess);
  loadMailboxesJSON();
  configureGitCredentialHelper();
  startTask("checkin", checkinLoop);

  // 20 and 21.
  std::shared_ptr<http::ServeMux> mux = buildAgentMux();
  StartPendingRepliesFlusher();

  // 22.
  const std::string address = cfg->bindAddr + ":" + std::to_string(cfg->port);
  KLOG("[kelto-agent] v{} starting on {} — mode={}", kBuildVersion, address,
       cfg->standalone ? "standalone" : "corv-attached");
  KLOG("[kelto-agent] model={} workspace={} agent_type={} browser={}", cfg->anthropicModel, cfg->workspaceDir,
       cfg->agentType, cfg->browserServiceUrl);

  // 23: stored work is recovered before the loops that dispatch it and before serving.
  if (auto st = recoverWorkRuntime(); !st) fatal("[work] recovery failed: " + st.error().text());
  if (auto st = recoverCycleLoops(); !st) fatal("[cycle] recovery failed: " + st.error().text());
  if (auto st = recoverGoalModes(); !st) fatal("[goal] recovery failed: " + st.error().text());

  // 24.
  if (cfg->standalone) {
    installStandaloneGuard();
    startTask("project-procs", [] { projectProcessLoop(Context{}); });
    startTask("project-retain", [] { projectRetentionLoop(Context{}); });
    startTask("kb-indexer", [] { kbIndexerLoop(Context{}); });
    startTask("cloud-heartbeat", cloudHeartbeatLoop);
    startTask("remote-engine", remoteAccessCloudEngineLoop);
    startTask("auto-update", standaloneAutoUpdateLoop);
    if (cfg->catalogContextLength == 0) {
      std::string model = cfg->anthropicModel;
      startTask("catalog-refresh", [model] { refreshCatalogForModel(model, std::chrono::milliseconds(0)); });
    }
    if (semanticEnabled()) semanticIndexerLoop();
    KLOG("[tunnel] disabled — standalone mode (no manager traffic)");
  } else if (cfg->tunnelMode) {
    startTask("tunnel", [] { runTunnelClient(Context{}); });
    KLOG("[tunnel] enabled (manager={}) — outbound WS client started", cfg->managerHost);
  } else {
    KLOG("[tunnel] disabled (config.tunnel_mode=false) — using direct HTTP only");
  }

  // 25 and 26.
  if (auto sched = startLocalScheduler(); !sched) fatal("[scheduler] startup failed: " + sched.error().text());
  serviceSignalsInstalled.store(true);

  // 27.
  startTask("message-queue", [] { messageQueueLoop(Context{}); });
  startTask("archive-retain", archiveRetentionLoop);
  startTask("title-backfill", backfillSessionTitles);
  if (!cfg->telegramToken.empty()) startTask("telegram", startTelegram);
  if (!cfg->parlowickBotToken.empty() && !cfg->parlowickUrl.empty()) startTask("parlowick", startParlowick);

  // 28.
  Status served = serveWebUI(address, demoGate(mux->asHandler()));
  fatal("[fatal] Server failed: " + (served ? std::string("server stopped") : served.error().text()));
}

}  // namespace

int runEntry(int argc, char** argv) {
  // 1.
  recordProgramStart();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // 2: separate program modes, each doing its own configuration and signal handling.
  if (!args.empty() && args[0] == "tui") return runTUICLI(argsAfter(args, 1));
  if (args.size() >= 2 && args[0] == "config" && args[1] == "tui") return runTUICLI(argsAfter(args, 2));
  if (!args.empty() && args[0] == "support-bundle") {
    return runSupportBundleCLI(argsAfter(args, 1), stdin, stdout, stderr);
  }
  if (!args.empty() && args[0] == "database") {
    loadSidecarEnv();
    Config c = defaultConfig();
    if (std::string dir = prefixedEnv("DATA_DIR"); !dir.empty()) c.dataDir = dir;
    publishConfig(std::move(c));
    return runDatabaseCLI(argsAfter(args, 1), stdin, stdout, stderr);
  }

  // Every later thread inherits the blocked mask, so the watcher alone receives the signals.
  blockTerminationSignals();
  startSignalWatcher(onTerminationSignal);

  // 3.
  for (const std::string& a : args) {
    if (isHelpWord(a)) {
      printCLIHelp();
      return 0;
    }
  }

  // 4 and 5.
  const bool subcommand = subcommandWord(args).has_value();
  if (subcommand) setLogDiscard(true);
  loadSidecarEnv();
  loadConfig(args);

  // 6: "--mcp" wins over a command word.
  if (hasArg(args, "--mcp")) return runStdioMCP();

  // 7.
  if (subcommand) {
    setLogDiscard(false);
    handleCLISubcommand(args);
    std::fflush(stdout);
    return 0;
  }

  runAgentService();
}

}  // namespace kelto
