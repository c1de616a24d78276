// The launcher and the PATH block are rewritten only where they differ, so a run at every start
// costs a few reads; nothing of the user's is ever removed.
#include "desktop/core/local_agent/terminal_command.hpp"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/files.hpp"
#include "desktop/core/places.hpp"

namespace keltomac {
namespace {

// Installs a small launcher script for the agent and makes login shells find it by adding a marked
// block to their start-up files. The launcher is written only where nothing exists or where the
// file begins with the launcher's own head; any other command is kept and reported. Each start-up
// file is then resolved through its links, read, given the block and written back if it changed. A
// launcher that cannot be written ends the run, while a start-up file that fails becomes a problem
// in the report and the rest go on.
constexpr std::string_view kIncomplete = "The existing Kelto PATH block is incomplete; the file was left unchanged.";
// Ends a cycle: with a pointing to b and b to a, the loop gives up after 40 steps with ELOOP.
constexpr int kMaxLinks = 40;

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to a program passes and a dangling one fails. Directories are
  // ruled out because their execute bit means search.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // "/a/b" gives "/a"; "/a" and a name without a slash both give "/".
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names once its symbolic links are followed; a dangling link names its target.
kelto::Result<std::string> resolveLinks(std::string path) {
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st{};
    // A path that does not exist is returned as it is, so a start-up file can still be created
    // there.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return kelto::fail(kelto::osError("readlink", path, errno));
    std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the link's own folder: /home/u/.zshrc pointing to dots/zshrc
    // becomes /home/u/dots/zshrc.
    path = target.starts_with('/') ? target : folderOf(path) + "/" + target;
  }
  return kelto::fail(kelto::osError("resolve", path, ELOOP));
}

// The file as UTF-8 text; a file that is not is an error.
kelto::Result<std::string> readText(const std::string& path) {
  std::string text = TRY(kelto::readFile(path));
  if (g_utf8_validate_len(text.data(), text.size(), nullptr) == FALSE) {
    return kelto::fail("The file " + path + " is not UTF-8 text.");
  }
  return text;
}

// The start-up files of a login shell, or none for a shell this does not configure.
std::optional<std::vector<std::string>> startupFiles(const TerminalCommand& tc) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "zsh" is taken whole.
  std::string name = tc.shell.substr(tc.shell.rfind('/') + 1);
  if (name == "zsh") {
    std::string dir = tc.zshDirectory.value_or(tc.home);
    return std::vector<std::string>{dir + "/.zprofile", dir + "/.zshrc"};
  }
  if (name == "bash") {
    std::string profile = tc.home + "/.bash_profile";
    // A bash login shell reads only the first of these that exists. Creating .bash_profile beside
    // an existing .profile would stop .profile from being read, so the existing one is used.
    for (const char* candidate : {".bash_profile", ".bash_login", ".profile"}) {
      struct stat st{};
      if (std::string p = tc.home + "/" + candidate; ::lstat(p.c_str(), &st) == 0) {
        profile = p;
        break;
      }
    }
    return std::vector<std::string>{profile, tc.home + "/.bashrc"};
  }
  return std::nullopt;
}

// What a file held when it was read: its text and permission bits; none when there was none.
struct Current {
  std::string text;
  unsigned mode = 0;
};

// writeIfChanged over a file already read, so a run at every start reads each file once.
kelto::Result<bool> writeOver(std::string_view text, const std::string& target, unsigned mode,
                              const std::optional<Current>& current) {
  bool sameText = current && current->text == text;
  if (sameText && current->mode == mode) return false;
  // The temporary file has the wanted mode before its first byte, so a private file is never
  // readable by others on the way.
  if (!sameText) TRY(kelto::atomicWriteFile(target, text, static_cast<mode_t>(mode)));
  // Also reached when only the mode differs, which is then mended without rewriting the text.
  if (::chmod(target.c_str(), static_cast<mode_t>(mode)) != 0) return kelto::fail(kelto::osError("chmod", target, errno));
  return true;
}

// One start-up file with the block; the error's text is the problem's description.
kelto::Result<bool> configure(const std::string& named) {
  // The target is edited, not the link, so a start-up file linked from a dotfiles folder stays a
  // link.
  std::string file = TRY(resolveLinks(named));
  std::optional<Current> current;
  // The mask drops the file type, turning 0100644 into 0644, so the mode can be compared and given
  // back unchanged.
  if (struct stat st{}; ::stat(file.c_str(), &st) == 0) current = Current{TRY(readText(file)), st.st_mode & 07777u};
  std::string updated = TRY(TerminalCommand::addPath(current ? current->text : ""));
  return writeOver(updated, file, current ? current->mode : 0644, current);
}

}  // namespace

// The text must keep beginning with kLauncherHead, by which install recognises its own file and
// may update it. The script ends in exec, so signals and the exit status are the agent's own. No
// arguments become "tui", and "--version" or "-v" becomes "version" with the remaining arguments
// kept.
const std::string& TerminalCommand::launcher() {
  static const std::string text = std::string(kLauncherHead) + R"(set -eu
# The agent folder of the desktop app, read when the command runs.
case "${XDG_DATA_HOME:-}" in
  /*) kelto_data_home=$XDG_DATA_HOME ;;
  *) kelto_data_home=$HOME/.local/share ;;
esac
kelto_data_dir="$kelto_data_home/Kelto Agent/agent"
kelto_binary="$kelto_data_dir/kelto-agent"
if [ ! -f "$kelto_binary" ] || [ ! -x "$kelto_binary" ]; then
  echo "Kelto Agent is not installed. Open the Mac app and set up a local agent first." >&2
  exit 127
fi
export KELTO_DATA_DIR="$kelto_data_dir"
if [ "$#" -eq 0 ]; then
  set -- tui
elif [ "$1" = "--version" ] || [ "$1" = "-v" ]; then
  shift
  set -- version "$@"
fi
exec "$kelto_binary" "$@"
)";
  return text;
}

// The block tests only the first PATH entry. With "/usr/bin:$HOME/.local/bin" the folder is put in
// front; when the second start-up file runs the same block, it is already first and nothing is
// added.
const std::string& TerminalCommand::pathBlock() {
  static const std::string text = std::string(kPathBegin) + R"(
case "${PATH-}" in
  "$HOME/.local/bin" | "$HOME/.local/bin:"*) ;;
  *) export PATH="$HOME/.local/bin:${PATH-}" ;;
esac
)" + std::string(kPathEnd);
  return text;
}

nlohmann::json TerminalCommand::Report::toJSON() const {
  return {{"commandAvailable", commandAvailable},
          {"launcherInstalled", launcherInstalled},
          {"pathConfigured", pathConfigured},
          {"changes", changes},
          {"problems", problems}};
}

TerminalCommand TerminalCommand::current() {
  TerminalCommand tc;
  tc.home = g_get_home_dir();
  // The shell comes from the user database; its record is in storage a later lookup may overwrite,
  // so the string is copied at once.
  const passwd* pw = getpwuid(getuid());
  tc.shell = pw != nullptr && pw->pw_shell != nullptr && *pw->pw_shell != '\0' ? pw->pw_shell : "/bin/zsh";
  if (const char* z = std::getenv("ZDOTDIR"); z != nullptr && z[0] == '/') tc.zshDirectory = z;
  tc.agentProgram = agentDir() + "/kelto-agent";
  return tc;
}

TerminalCommand::Report TerminalCommand::install() const {
  Report report;
  if (!isExecutableFile(agentProgram)) return report;
  const std::string path = launcherPath();
  auto cannotInstall = [&](const kelto::Error& e) {
    return Report{false, false, false, {}, {"Could not install " + path + ": " + e.text()}};
  };
  if (auto st = kelto::makeDirs(launcherFolder(), 0755); !st) return cannotInstall(st.error());

  bool ours = false;
  std::optional<Current> current;
  struct stat st{};
  // lstat does not follow links, so even a dangling link counts as an existing command and is
  // kept.
  if (::lstat(path.c_str(), &st) != 0) {
    ours = true;
  } else if (S_ISREG(st.st_mode)) {
    auto text = readText(path);
    ours = text && text->starts_with(kLauncherHead);
    if (ours) current = Current{std::move(*text), st.st_mode & 07777u};
  }
  if (ours) {
    auto wrote = writeOver(launcher(), path, 0755, current);
    if (!wrote) return cannotInstall(wrote.error());
    report.launcherInstalled = true;
    if (*wrote) report.changes.push_back(path);
  } else {
    report.problems.push_back("An existing command was kept at " + path + ".");
  }

  // Checked for a kept command too, so commandAvailable can be true while launcherInstalled is
  // false.
  report.commandAvailable = isExecutableFile(path);
  if (!report.commandAvailable) {
    report.problems.push_back("The command at " + path + " is not executable or its target is missing.");
  }

  auto files = startupFiles(*this);
  if (!files) {
    // For a shell such as fish no file is touched; pathConfigured stays false and the user is told
    // which folder to add.
    report.problems.push_back("Add " + launcherFolder() + " to PATH in your " + shell + " configuration.");
    return report;
  }
  size_t configured = 0;
  for (const auto& named : *files) {
    auto wrote = configure(named);
    if (!wrote) {
      report.problems.push_back("Could not configure " + named + ": " + wrote.error().text());
      continue;
    }
    if (*wrote) report.changes.push_back(named);
    ++configured;
  }
  // Files that already had the block count as configured; with two files and one failure, 1 != 2
  // gives false.
  report.pathConfigured = configured == files->size();
  return report;
}

kelto::Result<bool> TerminalCommand::writeIfChanged(std::string_view text, const std::string& target, unsigned mode) {
  std::optional<Current> current;
  // A file that cannot be read counts as changed.
  if (auto t = kelto::readFile(target)) {
    auto perms = kelto::fileMode(target);
    // An unknown mode becomes ~0u, which equals no permission bits, so writeOver sets the mode
    // again even if the text matches.
    current = Current{std::move(*t), perms ? static_cast<unsigned>(*perms) : ~0u};
  }
  return writeOver(text, target, mode, current);
}

// Cuts out an existing block and appends the current one at the end, so "a", block, "b" becomes
// "a", "b", block. Text that already ends with the current block comes back the same, which lets
// writeOver skip the write.
kelto::Result<std::string> TerminalCommand::addPath(std::string_view text) {
  size_t begin = text.find(kPathBegin);
  size_t end = text.find(kPathEnd);
  std::string out(text);
  if (begin != std::string_view::npos || end != std::string_view::npos) {
    // Cutting is allowed only with one begin marker followed by one end marker; otherwise the
    // range could take in the user's own lines.
    bool broken = begin == std::string_view::npos || end == std::string_view::npos ||
                  end < begin + kPathBegin.size() ||
                  text.find(kPathBegin, begin + kPathBegin.size()) != std::string_view::npos ||
                  text.find(kPathEnd, end + kPathEnd.size()) != std::string_view::npos;
    if (broken) return kelto::fail(std::string(kIncomplete));
    size_t stop = end + kPathEnd.size();
    // The block's line break goes with it; otherwise each run would leave another empty line
    // behind.
    if (stop < text.size() && text[stop] == '\n') ++stop;
    out.erase(begin, stop - begin);
  }
  // Without this the begin marker would be joined to an unfinished last line.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += pathBlock();
  out += '\n';
  return out;
}

}  // namespace keltomac
