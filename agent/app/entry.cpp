// Process entry: program modes, help, subcommands, the stdio MCP server, and the start-up order
// of the agent service.
#include "app/entry.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

#include <fmt/ranges.h>

#include "app/agent_mux.hpp"
#include "app/cli.hpp"
#include "app/commands.hpp"
#include "app/config_wizard.hpp"
#include "app/schema_steps.hpp"
#include "app/wiring.hpp"
#include "base/context.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/signals.hpp"
#include "base/tasks.hpp"
#include "channels/channel_services.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/migration_queue.hpp"
#include "core/demo_gate.hpp"
#include "core/env.hpp"
#include "core/parent_watch.hpp"
#include "core/program_path.hpp"
#include "knowledge/knowledge_services.hpp"
#include "mail/mail_services.hpp"
#include "manager/manager_client.hpp"
#include "manager/manager_services.hpp"
#include "mcp/hermes_routes.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_client_supervisor.hpp"
#include "mcp/mcp_manage.hpp"
#include "mcp/mcp_services.hpp"
#include "models/model_services.hpp"
#include "ops/ops_services.hpp"
#include "ops/sidecar_env.hpp"
#include "processes/process_runtime.hpp"
#include "processes/project_retention.hpp"
#include "projects/project_services.hpp"
#include "tools/agent_tools_services.hpp"
#include "tui/tui.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_activity.hpp"
#include "voice/session_titles.hpp"
#include "voice/voice_services.hpp"
#include "webui/history_archive.hpp"
#include "webui/plimbo_settings.hpp"
#include "webui/webui_server.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

using std::chrono::steady_clock;

// How long a stop waits for background tasks, counted from the stop request.
constexpr std::chrono::seconds kStopDeadline{5};

// The service's own context, ended by SIGINT, SIGTERM or the parent's exit. Null until the
// agent service creates it; before that a signal ends the process as its default action would.
struct ServiceStop {
  std::mutex mu;
  std::optional<CancelableContext> service;
  std::optional<steady_clock::time_point> requestedAt;
};

ServiceStop& serviceStop() {
  static auto* s = new ServiceStop();
  return *s;
}

// Ends the service context; false when there is no service yet.
bool requestServiceStop() {
  ServiceStop& s = serviceStop();
  std::lock_guard lk(s.mu);
  if (!s.service) return false;
  if (!s.requestedAt) s.requestedAt = steady_clock::now();
  s.service->cancel();
  return true;
}

void onTerminationSignal(int sig) {
  if (requestServiceStop()) return;
  restoreTerminalAfterSignal();  // a Ctrl-C at a secret prompt of the setup wizard
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
  exitProcess(128 + sig);  // not reached: the default action ends the process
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
  // A relay opens no database: the turn's bridge runs the tools.
  const bool needDB = !mcpRelayMode();
  if (needDB) {
    if (auto st = initAgentDB(); !st) {
      // A clean exit would look to the client like a server that chose to say nothing.
      KLOG("[mcp] initDB failed: {}", st.error().text());
      return 1;
    }
  }
  // The tools run outside the service but read the same lookups it wires.
  installConversationWriteHooks();
  installSessionHooks();
  installCatalogHooks();
  installMCPToolHooks();
  installToolHooks();
  installSubagentHooks();
  // A managed spawn's child runs its loop with the same tools here; the children end with the server.
  TaskGroup children(Context::background());
  installManagerSubagentHooks(children);
  installPeerReportHooks(children);
  installSupervisionHooks();
  runMCPServer();
  (void)children.stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (needDB) closeDB();
  return 0;
}

// Stops in order: the listeners are closed already (serving returned), the mesh link and the
// scheduler end, the background tasks are joined until the deadline, then the database closes.
[[noreturn]] void stopAgentService(TaskGroup& tasks) {
  steady_clock::time_point deadline = steady_clock::now() + kStopDeadline;
  {
    std::lock_guard lk(serviceStop().mu);
    if (serviceStop().requestedAt) deadline = *serviceStop().requestedAt + kStopDeadline;
  }
  meshManager()->Close();
  stopLocalScheduler();
  // Every MCP child ends with the agent.
  stopMCPServers(deadline);
  std::vector<std::string> running = tasks.stop(deadline);
  if (!running.empty())
    KLOG("[kelto-agent] stopping without waiting longer for: {}", fmt::join(running, ", "));
  closeDB();
  KLOG("[kelto-agent] stopped");
  exitProcess(0);
}

[[noreturn]] void runAgentService() {
  CancelableContext service = withCancel(Context::background());
  {
    std::lock_guard lk(serviceStop().mu);
    serviceStop().service = service;
  }
  const Context& ctx = service.ctx;
  TaskGroup tasks(ctx);

  watchParent([] { (void)requestServiceStop(); });
  verifyAgentUsername();

  // A pending migration finishes before the database opens.
  if (auto st = runPendingDatabaseMigration(agentSchemaSteps()); !st) {
    fatal("[database-migration] Cannot safely finish migration startup: " + st.error().text());
  }
  if (auto st = initAgentDB(); !st) fatal("[fatal] Failed to initialize database: " + st.error().text());
  // The database file lock is held now: no other agent on this folder is mid-save.
  if (auto st = removeStaleTempFiles(config()->dataDir); !st)
    KLOG("[files] stale temporary files: {}", st.error());
  // No turn of this process has started, so every running activity record is a dead one's.
  if (auto n = finishInterruptedActivities(ctx, *agentDB()); !n) {
    KLOG("[chat-activity] records of an interrupted run not finished: {}", n.error());
  } else if (*n > 0) {
    KLOG("[chat-activity] {} record(s) left running by an earlier process finished as interrupted", *n);
  }
  installConversationWriteHooks();
  installBaseRouteHooks();
  installSessionHooks();
  installTurnControlHooks();
  installTurnLoopHooks();
  installCompactionHooks();
  installTurnStreamHooks();
  installSchedulerHooks();
  installModelRetryHooks();
  installTurnPromptHooks();
  installRuntimeContextHooks();
  installModelHistoryHooks();
  installWorkHooks();
  installMessageQueueHooks();
  installLockHooks();
  installCatalogHooks();
  installMCPToolHooks();
  installGeminiLiveHooks();
  installToolHooks();
  installSubagentHooks();
  installManagerSubagentHooks(tasks);
  installPeerReportHooks(tasks);
  installSupervisionHooks();
  installProcessHooks(tasks);

  // Subsystems that the routes and loops use.
  installMeshLinkHooks();
  startMesh();
  if (!isPlimboMetaTransport(http::defaultTransport())) {
    http::setDefaultTransport(plimboMetaTransport(http::defaultTransport()));
  }
  warmPlimboTemplates();
  auto cfg = config();
  if (!cfg->workspaceDir.empty()) {
    (void)makeDirs(cfg->workspaceDir, 0755);  // a failure is ignored: tools report it when used
  }
  tasks.start("network-access", startupNetworkAccess);
  loadMailboxesJSON();
  configureGitCredentialHelper();
  installCheckinHooks(tasks);
  installTunnelHooks();
  tasks.start("checkin", [](const Context& c) { checkinLoop(c); });

  logHermesHistoryAvailability();

  // The route table.
  auto mux = buildAgentMux();
  if (!mux) fatal("[fatal] " + mux.error().text());
  StartPendingRepliesFlusher(tasks);

  const std::string address = cfg->bindAddr + ":" + std::to_string(cfg->port);
  KLOG("[kelto-agent] v{} starting on {} — mode={}", kBuildVersion, address,
       cfg->standalone ? "standalone" : "corv-attached");
  KLOG("[kelto-agent] model={} workspace={} agent_type={} browser={}", cfg->anthropicModel, cfg->workspaceDir,
       cfg->agentType, cfg->browserServiceURL);
  if (std::string why = webuiOffReason(); !why.empty()) KLOG("[webui] {}", why);

  // Stored work is recovered before the loops that dispatch it and before serving.
  if (auto st = recoverWorkRuntime(); !st) fatal("[work] recovery failed: " + st.error().text());
  if (auto st = recoverCycleLoops(); !st) fatal("[cycle] recovery failed: " + st.error().text());
  if (auto st = recoverGoalModes(); !st) fatal("[goal] recovery failed: " + st.error().text());

  // Mode-dependent loops.
  if (cfg->standalone) {
    installStandaloneGuard();
    tasks.start("project-procs", projectProcessLoop);
    tasks.start("project-retain", projectRetentionLoop);
    tasks.start("kb-indexer", kbIndexerLoop);
    tasks.start("cloud-heartbeat", cloudHeartbeatLoop);
    tasks.start("remote-engine", remoteAccessCloudEngineLoop);
    tasks.start("auto-update", standaloneAutoUpdateLoop);
    if (cfg->catalogContextLength == 0) {
      std::string model = cfg->anthropicModel;
      tasks.start("catalog-refresh",
                  [model](const Context&) { refreshCatalogForModel(model, std::chrono::milliseconds(0)); });
    }
    // The settings routes start it later when semantic memory becomes on.
    setSemanticIndexerStarter([&tasks] { tasks.start("semantic-index", semanticIndexerLoop); });
    if (semanticEnabled()) tasks.start("semantic-index", semanticIndexerLoop);
    KLOG("[tunnel] disabled — standalone mode (no manager traffic)");
  } else if (cfg->tunnelMode) {
    KLOG("[tunnel] enabled (manager={}) — outbound WS client started", hostForLog(cfg->managerHost, *cfg));
    tasks.start("tunnel", runTunnelClient);
  } else {
    KLOG("[tunnel] disabled (config.tunnel_mode=false) — using direct HTTP only");
  }

  // The scheduler, then the queue and channel loops.
  if (auto sched = startLocalScheduler(tasks); !sched)
    fatal("[scheduler] startup failed: " + sched.error().text());
  tasks.start("message-queue", messageQueueLoop);
  tasks.start("archive-retain", archiveRetentionLoop);
  tasks.start("title-backfill", backfillSessionTitles);
  if (!cfg->telegramToken.empty()) tasks.start("telegram", startTelegram);
  if (!cfg->parlowickBotToken.empty() && !cfg->parlowickURL.empty()) startParlowickOnce(tasks);

  // Serving, until it fails or the service is asked to stop.
  Status served = serveWebUI(ctx, address, demoGate((*mux)->asHandler()));
  if (ctx.done()) stopAgentService(tasks);
  fatal("[fatal] Server failed: " + (served ? std::string("server stopped") : served.error().text()));
}

}  // namespace

int runEntry(int argc, char** argv) {
  recordProgramStart();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  // Separate program modes, each doing its own configuration and signal handling.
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

  if (auto help = subcommandHelpText(args)) {
    std::fputs(help->c_str(), stderr);
    return 0;
  }
  for (const std::string& a : args) {
    if (isHelpWord(a)) {
      printCLIHelp();
      return 0;
    }
  }
  // A typo must not start the server: nothing is opened or created before this check.
  if (auto why = commandLineError(args)) {
    printCLIHelp();
    std::fprintf(stderr, "\n%s: %s\n", binName().c_str(), why->c_str());
    return 2;
  }

  // A subcommand loads the configuration quietly.
  const bool subcommand = subcommandWord(args).has_value();
  if (subcommand) setLogDiscard(true);
  loadSidecarEnv();
  loadConfig(args, migratePlimboEmbedModel);

  // "--mcp" wins over a command word.
  if (hasArg(args, "--mcp")) return runStdioMCP();

  if (subcommand) {
    setLogDiscard(false);
    handleCLISubcommand(args);
    std::fflush(stdout);
    return 0;
  }

  runAgentService();
}

}  // namespace kelto
