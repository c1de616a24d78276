// The settings menu and its dialogs: provider and keys, the Web UI's address and login, sign-in
// and sign-out, the display mode, the line-oriented wizard and starting the agent. Each form saves
// through the agent when online and into config.json, guarded, when offline.
#include "tui/settings_dialogs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "models/provider_identity.hpp"
#include "ops/sidecar_env.hpp"
#include "tui/config.hpp"
#include "tui/layout.hpp"
#include "tui/palette.hpp"
#include "tui/tui_app.hpp"

namespace kelto {

namespace {

using json = nlohmann::json;

// Lives in the data directory. tuiStartAgent holds it for the whole start, so two terminals
// sharing that directory can't start an agent at the same time.
constexpr std::string_view kSettingsLock = ".tui-settings.lock";

std::string dataFile(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The child's side of the start: a session of its own, the log as standard output and error,
// /dev/null as input and nothing else open, then the program. Only async-signal-safe calls.
[[noreturn]] void execAgent(const char* path, char* const argv[], char* const envp[], const char* dir,
                            int devNull, int log, int report) {
  // A blocked signal mask and ignored signals both survive exec, so they are reset here or the
  // agent would inherit the terminal UI's. The call fails for SIGKILL and SIGSTOP, which is why
  // results are dropped.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &dfl, nullptr);
  int err = 0;
  // dup2 leaves 0, 1 and 2 without close-on-exec, so the agent keeps them; 3 gets the flag back so
  // that exec closes it. The report goes last because the log may itself be number 3, and by then
  // it has been copied.
  if (::setsid() < 0 || ::dup2(devNull, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 ||
      ::dup2(report, 3) < 0 || ::fcntl(3, F_SETFD, FD_CLOEXEC) < 0) {
    err = errno;
  } else {
    // The terminal, the settings lock and every other descriptor of the terminal UI stay behind;
    // 3 reports a failed exec and closes on a good one.
    if (::close_range(4, ~0U, 0) != 0) {
      // Fallback where close_range is not available: close one by one up to the descriptor limit,
      // at most 65536. With a limit of 1024 that is 4 to 1023.
      struct rlimit lim {};
      const int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                          ? static_cast<int>(lim.rlim_cur)
                          : 65536;
      for (int fd = 4; fd < top; ++fd) (void)::close(fd);
    }
    if (::chdir(dir) != 0) {
      err = errno;
    } else {
      ::execve(path, argv, envp);
      // execve returns only when it failed, so reaching this line means there is an error to
      // report.
      err = errno;
    }
  }
  (void)!::write(3, &err, sizeof err);
  ::_exit(127);
}

// Forks the agent program; its exit is awaited by a detached thread, so it is reaped whenever it
// ends and never outlives anything of ours that it would need.
Status spawnAgent(const Config& cfg, int log) {
  const std::string path = exePath();
  // All strings and arrays are built before the fork, since the child of a threaded process must
  // not allocate. envp points into envText, so envText must not change once the pointers are
  // taken.
  std::vector<std::string> envText = tuiChildEnv(cfg.dataDir);
  std::vector<char*> envp;
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) return failf("open /dev/null: {}", std::strerror(errno));
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(devNull);
    return failf("pipe: {}", std::strerror(err));
  }
  const pid_t pid = ::fork();
  if (pid == 0) execAgent(path.c_str(), argv, envp.data(), cfg.dataDir.c_str(), devNull, log, report[1]);
  // Read before the closes below, which may change errno. The parent must also close its write
  // end: while it stays open, the read further down would never see the end of the pipe.
  const int forkErr = errno;
  ::close(report[1]);
  ::close(devNull);
  if (pid < 0) {
    ::close(report[0]);
    return failf("start agent: {}", std::strerror(forkErr));
  }
  // The thread takes only the pid, by value, so it can outlive this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  // Blocks until the child's outcome is known. A good exec closes descriptor 3 and the read
  // returns 0 bytes; a failed one sends its errno first. A missing program, for instance, sends
  // ENOENT, which ends up in the message.
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) return failf("start agent {}: {}", path, std::strerror(err));
  return {};
}

}  // namespace

// Compares the form with what it was opened with and puts only the differences into two sets:
// `engine` for the agent's API and `offline` for config.json, whose names differ. Changing just
// the model to "m" gives model "m" in one, and anthropic_model "m" plus offline_keys in the other.
tuiEngineSave tuiEngineChanges(const tuiEngineForm& initial, const tuiEngineForm& typed) {
  tuiEngineSave out;
  const std::string model(trimSpace(typed.model)), effort(trimSpace(typed.effort));
  if (typed.provider != initial.provider) {
    out.engine["provider"] = typed.provider;
    out.offline["agent_type"] = "standard";
    // config.json has no provider of this name here: it is written as openai_compat with its base
    // URL, and the insecure-TLS setting is switched off with it. Online, the name is sent as it
    // is.
    if (typed.provider == "plimbo") {
      out.offline["provider"] = "openai_compat";
      out.offline["openai_compat_url"] = plimboDefaultBaseURL();
      out.offline["openai_compat_insecure_tls"] = false;
    } else {
      out.offline["provider"] = typed.provider;
    }
  }
  if (model != initial.model) {
    out.engine["model"] = model;
    // The same config key takes the model whichever provider is chosen.
    out.offline["anthropic_model"] = model;
  }
  if (effort != initial.effort) {
    out.engine["effort"] = effort;
    out.offline["effort"] = effort;
  }
  const struct {
    const std::string& typed;
    const char* online;
    const char* offline;
  } keys[] = {{typed.plimboKey, "compat_key", "openai_compat_key"},
              {typed.anthropicKey, "anthropic_key", "anthropic_key"},
              {typed.openaiKey, "openai_key", "openai_key"}};
  for (const auto& k : keys) {
    const std::string value(trimSpace(k.typed));
    if (value.empty()) continue;  // a blank key keeps the stored one
    out.engine[k.online] = value;
    out.offline[k.offline] = value;
  }
  // Added only beside a real change, so a form saved untouched leaves both sets empty.
  if (!out.offline.empty()) out.offline["offline_keys"] = true;
  return out;
}

std::vector<std::string> tuiProviderOptions(const std::string& current) {
  std::vector<std::string> out = {"plimbo", "anthropic", "openai"};
  // A provider outside the three is offered too, even an empty one. showEngineForm relies on
  // finding the current value in this list, and an untouched form then doesn't switch the
  // provider.
  if (std::find(out.begin(), out.end(), current) == out.end()) out.push_back(current);
  return out;
}

bool tuiCredentialsOK(std::string_view user, std::string_view password, std::string_view confirm) {
  // The user name is judged without surrounding blanks, the password exactly as typed: 7 bytes
  // fail, 8 pass if both entries are equal.
  return !trimSpace(user).empty() && password.size() >= 8 && password == confirm;
}

std::string tuiWebAddress(const std::string& base, const std::string& key) {
  std::string out = base + "/ui/";
  // The key is escaped because it becomes one path segment of the fragment; an empty key leaves
  // the plain start page.
  if (!key.empty()) out += "#/chat/" + pathEscape(key);
  return out;
}

std::vector<std::string> tuiChildEnv(const std::string& dataDir,
                                     const std::vector<std::string>& environment) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    // An entry without "=" counts as a name in full, since substr with npos takes everything.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    // Drops the data directory and parent pid variables under each known prefix, as they describe
    // this process and not the child. Other variables with those prefixes pass through. The
    // child's own data directory is appended afterwards.
    const bool tied = std::any_of(kEnvPrefixes.begin(), kEnvPrefixes.end(), [name](std::string_view prefix) {
      return name.starts_with(prefix) &&
             (name.substr(prefix.size()) == "DATA_DIR" || name.substr(prefix.size()) == "PARENT_PID");
    });
    if (!tied) out.push_back(entry);
  }
  out.push_back("KELTO_DATA_DIR=" + dataDir);
  return out;
}

Status tuiOpenAddress(const Context& ctx, const std::string& address) {
  const CancelableContext limited = withTimeout(ctx, kTUIOpenLimit);
  CommandOptions o;
  // The address is an argument of its own, so no shell parses it.
  o.process.argv = {tuiOS() == "darwin" ? "open" : "xdg-open", address};
  // A browser the opener starts may keep its pipes: the opener's exit is the answer.
  o.drainAfterExit = std::chrono::milliseconds(0);
  o.maxOutputBytes = 64 << 10;
  Result<RunResult> run = runCommand(limited.ctx, std::move(o));
  limited.cancel();
  // Failing to run, running out of time and a non-zero exit all end in the same message, which
  // carries the address so the user can open it by hand.
  if (!run || !run->status.success()) return fail("Open this address in a browser: " + address);
  return {};
}

// The checks run from cheap to binding: port, configuration, settings lock, database lock. Only
// then is a process started. The settings lock stays held until return, so also while waiting for
// the port.
Status tuiStartAgent(const Context& ctx, const Config& cfg, std::chrono::milliseconds limit) {
  if (tuiPortInUse(cfg))
    return fail("This port is already in use. F5 reconnects; no second agent was started.");
  if (!cfg.standalone || !cfg.webuiEnabled || cfg.webuiPassword.empty())
    return fail("Enable the standalone Web UI and set a password first (F4 → Web UI).");
  // The directory must exist before the lock file inside it can be opened.
  TRY(makeDirs(cfg.dataDir, 0700));
  FileLock settings = TRY(FileLock::open(dataFile(cfg.dataDir, kSettingsLock), 0600));
  if (!TRY(settings.tryLockExclusive()))
    return fail("Another terminal is starting or configuring this agent");
  {
    // Only a check: the agent takes the database lock itself.
    FileLock database = TRY(tuiOfflineGuard(cfg));
  }
  const std::string logPath = dataFile(cfg.dataDir, kTUIAgentLog);
  // Appending keeps the output of earlier starts, and a new log is readable by its owner only.
  // Close-on-exec does not hurt the agent, which gets dup2 copies.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return failf("open {}: {}", logPath, std::strerror(errno));
  const Status started = spawnAgent(cfg, log);
  ::close(log);
  // Checked only after the log is closed, so that a failed start doesn't leak the descriptor.
  TRY(started);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The port is tested before the deadline, so an agent that is already listening succeeds even
  // with a limit of 0. Running out of time or being canceled ends only the wait; the started
  // process is not stopped.
  while (!tuiPortInUse(cfg)) {
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("Agent has not opened its port yet. Check tui-agent.log; F5 reconnects.");
    if (ctx.waitDone(kTUIStartPoll)) return fail(ctx.err().value_or(Error("canceled")));
  }
  return {};
}

// --- the screens ---

void terminalUI::settingsMenu() {
  static const std::vector<std::string> items = {
      "Provider, API keys & default model",  "Web UI · address, password & setup",
      "Sign in / two-factor authentication", "Start agent (when offline)",
      "More configuration · kelto config",   "Display · toggle visual Hebrew / native bidi",
      "Sign out · forget terminal sign-in",
  };
  choose("Settings", items, [this](int picked) {
    // The cases follow the order of `items`. Signing out is the default branch, so a new entry
    // needs its own case or choosing it would sign the user out.
    switch (picked) {
      case 0: return engineDialog();
      case 1: return webDialog();
      case 2: return loginDialog(false);
      case 3: return startDialog();
      case 4:
        return choose("More settings · choose an action",
                      {"Open full settings in browser", "Run kelto config (offline only)"}, [this](int more) {
                        if (more == 0) return openWebAddress(client->base() + "/ui/#/settings");
                        configWizard();
                      });
      case 5: return toggleDisplay();
      default: return signOut();
    }
  });
}

void terminalUI::toggleDisplay() {
  // The editor, both lists and the screen each keep their own copy of the mode, so all must be
  // told. History and conversation rows were laid out for the old mode and are built again.
  visual = !visual;
  editor->setVisual(visual);
  sessions->visual = visual;
  commands->visual = visual;
  if (bidiScreen) bidiScreen->setVisual(visual);
  closeDialog();
  renderHistory();
  renderSessions();
  hint("Text display changed. Stored and sent text is unchanged.");
}

void terminalUI::signOut() {
  if (busy) return hint("A request is in progress. Try signing out when it finishes.");
  // The offline state and the stream's end come before the logout request, so the header already
  // shows the new state while the job runs.
  online = false;
  stopStream();
  renderHeader();
  closeDialog();
  job(
      "Signing out…", [c = client](const Context& life) { return c->logout(life); },
      [this] { hint("Signed out. F4 signs in again; saved sign-in was removed."); });
}

void terminalUI::engineDialog() {
  if (!online) {
    // Offline the file is read anew instead of using `cfg`, which may be older than the last
    // change made elsewhere.
    Config fresh;
    if (Status read = readTUIConfig(cfg.dataDir, fresh); !read) return hint(read.error().text());
    return showEngineForm(tuiProvider(fresh), fresh.anthropicModel, fresh.effort);
  }
  // Shared by the two callbacks: the request fills it, and the completion reads it.
  auto reply = std::make_shared<json>();
  job(
      "Loading settings…",
      [c = client, reply](const Context& life) {
        return c->call(life, "GET", "settings", nullptr, [reply](const json& j) {
          *reply = j;
          return true;
        });
      },
      [this, reply] {
        // A reply of an unexpected shape still opens the form: a missing `engine`, or a field that
        // is not a string, shows as blank.
        const json engine = reply->is_object() ? reply->value("engine", json::object()) : json::object();
        const auto text = [&engine](const char* name) {
          const auto it = engine.is_object() ? engine.find(name) : engine.end();
          return engine.is_object() && it != engine.end() && it->is_string() ? it->get<std::string>() : "";
        };
        showEngineForm(text("provider"), text("model"), text("effort"));
      });
}

void terminalUI::showEngineForm(const std::string& provider, const std::string& model,
                                const std::string& effort) {
  std::shared_ptr<tkForm> f = form("Provider settings · blank keys keep existing keys");
  const std::vector<std::string> options = tuiProviderOptions(provider);
  const int providerField =
      f->addDropDown("Provider", options,
                     static_cast<int>(std::find(options.begin(), options.end(), provider) - options.begin()));
  const int modelField = f->addInput("Default model", model, false, 34);
  const int effortField = f->addInput("Default thinking", effort, false, 34);
  const int plimboField = f->addInput("Plimbo key", "", true, 34);
  const int anthropicField = f->addInput("Anthropic key", "", true, 34);
  const int openaiField = f->addInput("OpenAI key", "", true, 34);
  // The form owns its buttons and their callbacks, so a strong pointer captured there would be a
  // cycle that keeps the form alive for good. The Save handler locks the weak one and gives up if
  // the form is gone.
  std::weak_ptr<tkForm> weak = f;
  // The baseline for tuiEngineChanges. Its keys are blank like the fields, since stored keys are
  // never loaded into the form.
  const tuiEngineForm initial{provider, model, effort, "", "", ""};
  f->addButton("Save", [=, this] {
    const std::shared_ptr<tkForm> shown = weak.lock();
    if (!shown) return;
    // Returns with the form still open, so the other entries are not lost.
    if (trimSpace(shown->text(modelField)).empty())
      return hint("Enter the provider's model ID. Once saved, F2 loads its model catalog.");
    const tuiEngineSave save = tuiEngineChanges(
        initial, {shown->text(providerField), shown->text(modelField), shown->text(effortField),
                  shown->text(plimboField), shown->text(anthropicField), shown->text(openaiField)});
    saveSettings(json{{"engine", save.engine}}, save.offline, [=, this] {
      if (const std::shared_ptr<tkForm> done = weak.lock()) {
        // Typed keys are wiped from the fields before the dialog closes.
        for (int field : {plimboField, anthropicField, openaiField}) done->setText(field, "");
      }
      closeDialog();
      hint("Settings saved. F2 chooses a conversation model; F3 shows its supported thinking levels.");
    });
  });
  f->addButton("Cancel", [this] { closeDialog(); });
  dialog(f, 76, 21);
}

// Takes the same change in two forms and uses one: `body` goes to the agent when online, `changes`
// into config.json when offline. Callers must fill both, as they don't know which will apply.
void terminalUI::saveSettings(json body, std::map<std::string, json> changes, std::function<void()> after) {
  auto fresh = std::make_shared<Config>();
  job(
      "Saving settings…",
      [c = client, wasOnline = online, body = std::move(body), changes = std::move(changes), copy = cfg,
       fresh](const Context& life) -> Status {
        if (wasOnline) {
          TRY(c->call(life, "POST", "settings", &body));
        } else {
          TRY(saveTUIOffline(changes, copy));
        }
        // Read back after either way of saving, so that `cfg` holds what is really in the file.
        return readTUIConfig(copy.dataDir, *fresh);
      },
      [this, fresh, after = std::move(after)] {
        // Replaced before `after` runs, so the callback already sees the new settings.
        cfg = std::move(*fresh);
        after();
      });
}

void terminalUI::webDialog() {
  const std::string base = client->base();
  choose("Web UI · " + base + "/ui/",
         {"Open Web UI", "Show current login password", "Change login password",
          "Enable Web UI / first-time setup (offline)"},
         [this](int picked) {
           switch (picked) {
             case 0: return openWeb();
             case 1: return revealPassword();
             case 2: return passwordDialog(false);
             default: return passwordDialog(true);
           }
         });
}

void terminalUI::openWeb() { openWebAddress(tuiWebAddress(client->base(), key)); }

void terminalUI::openWebAddress(const std::string& address) {
  closeDialog();
  // Over SSH a browser would open on the remote host, not in front of the user, so the address is
  // shown instead.
  if (!envValue("SSH_CONNECTION").empty())
    return hint("Open on this host: " + address + "  · For remote access, forward this port over SSH.");
  job(
      "Opening Web UI…", [address](const Context& life) { return tuiOpenAddress(life, address); },
      [this, address] { hint("Web UI opened: " + address); });
}

void terminalUI::revealPassword() {
  auto login = std::make_shared<std::pair<std::string, std::string>>();
  job(
      "Reading login credentials…",
      [c = client, wasOnline = online, dir = cfg.dataDir, login](const Context& life) -> Status {
        // Offline the login comes from the file, online from the agent, and both paths fill the
        // same pair for the form below.
        if (!wasOnline) {
          Config fresh;
          TRY(readTUIConfig(dir, fresh));
          *login = {fresh.webuiUser, fresh.webuiPassword};
          return {};
        }
        return c->call(life, "GET", "password", nullptr, [login](const json& j) {
          if (!j.is_object()) return false;
          const auto text = [&j](const char* name) {
            const auto it = j.find(name);
            return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
          };
          *login = {text("user"), text("password")};
          return true;
        });
      },
      [this, login] {
        std::shared_ptr<tkForm> f = form("Local Web UI login · visible until closed");
        // The fields only display: no button reads them back, so typing here changes nothing.
        f->addInput("Address", client->base() + "/ui/", false, 44);
        f->addInput("Username", login->first, false, 44);
        const int password = f->addInput("Password", login->second, false, 44);
        std::weak_ptr<tkForm> weak = f;
        f->addButton("Hide & close", [this, weak, password] {
          if (const std::shared_ptr<tkForm> shown = weak.lock()) shown->setText(password, "");
          closeDialog();
        });
        dialog(f, 74, 13);
      });
}

void terminalUI::passwordDialog(bool enable) {
  // First-time setup is for the offline case only; a connected terminal proves that the Web UI is
  // already there.
  if (enable && online)
    return hint("The Web UI is already enabled. Choose Open Web UI or Change login password.");
  std::shared_ptr<tkForm> f = form(enable ? "Enable standalone Web UI · starts no jobs until agent starts"
                                          : "Change Web UI password");
  const int user = f->addInput("Username", cfg.webuiUser.empty() ? "admin" : cfg.webuiUser, false, 32);
  const int password = f->addInput("New password", "", true, 32);
  const int confirm = f->addInput("Confirm", "", true, 32);
  std::weak_ptr<tkForm> weak = f;
  f->addButton("Save", [this, weak, user, password, confirm, enable] {
    const std::shared_ptr<tkForm> shown = weak.lock();
    if (!shown) return;
    const std::string name(trimSpace(shown->text(user)));
    // Unlike the name, the password is not trimmed: blanks at its ends are part of it.
    const std::string pw = shown->text(password), again = shown->text(confirm);
    if (!tuiCredentialsOK(name, pw, again))
      return hint("Enter a username and matching passwords of at least 8 characters.");
    json webui = {{"user", name}, {"password", pw}, {"confirm", again}};
    // The agent asks for the current password before a new one; the terminal signed in with it.
    if (!cfg.webuiPassword.empty()) webui["current"] = cfg.webuiPassword;
    std::map<std::string, json> changes = {{"webui_user", name}, {"webui_password", pw}};
    // tuiStartAgent refuses to start unless both flags and a password are set, so first-time setup
    // writes all three together.
    if (enable) {
      changes["webui_enabled"] = true;
      changes["standalone"] = true;
    }
    saveSettings(json{{"webui", webui}}, std::move(changes), [this, weak, password, confirm] {
      if (const std::shared_ptr<tkForm> done = weak.lock()) {
        done->setText(password, "");
        done->setText(confirm, "");
      }
      closeDialog();
      hint("Login saved. F4 → Start agent when offline; F6 opens the Web UI.");
    });
  });
  f->addButton("Cancel", [this] { closeDialog(); });
  dialog(f, 78, 13);
}

void terminalUI::configWizard() {
  if (busy) return;
  // The port is tested rather than `online`, because an agent may be running while this terminal
  // is not connected to it.
  if (tuiPortInUse(cfg))
    return hint(
        "Use the live Web UI to configure a running agent. The offline wizard cannot overwrite live "
        "settings.");
  closeDialog();
  // The wizard needs the terminal to itself, so it runs only if the screen could be suspended.
  // This call blocks until the wizard ends.
  if (bidiScreen && bidiScreen->suspend()) {
    ProcessOptions o;
    o.argv = {exePath(), "config"};
    o.env = tuiChildEnv(cfg.dataDir);
    o.stdinMode = o.stdoutMode = o.stderrMode = StdioMode::kInherit;
    // In the terminal's foreground group, so it reads the keyboard; Ctrl+C there is the wizard's.
    o.newProcessGroup = false;
    struct sigaction ignore {
    }, oldInt{}, oldQuit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &oldInt);
    ::sigaction(SIGQUIT, &ignore, &oldQuit);
    if (Result<Process> child = Process::spawn(o))
      (void)child->wait(Context::background());  // its status is not used
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGQUIT, &oldQuit, nullptr);
    (void)bidiScreen->resume();  // a terminal that cannot be taken back ends with the next draw's failure
  }
  // The wizard may have changed the address or login, so the client is rebuilt from the new
  // configuration. If the file can't be read, the old pair stays in use.
  if (Config fresh; readTUIConfig(cfg.dataDir, fresh)) {
    cfg = std::move(fresh);
    client = newTUIClient(cfg);
  }
  hint("Configuration wizard closed. F5 connects to the agent.");
}

void terminalUI::startDialog() {
  if (online) return hint("The agent is already running. No second process was started.");
  choose("Start this agent? Saved schedules and pullers may resume.", {"Start agent", "Cancel"},
         [this](int picked) {
           if (picked != 0) return closeDialog();
           // The job gets its own copy of the configuration. An agent that runs unnoticed while
           // this terminal is offline is caught by the port check in tuiStartAgent.
           job(
               "Starting agent…", [copy = cfg](const Context& life) { return tuiStartAgent(life, copy); },
               [this] {
                 closeDialog();
                 connect();
               });
         });
}

}  // namespace kelto
