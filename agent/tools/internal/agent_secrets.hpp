// The files in which the agent keeps its own secrets, which no file tool reads or replaces, and the
// secret values no tool output may show.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kelto {

inline constexpr std::string_view kAgentSecretRefusal = "refused: this file holds the agent's own secrets";

// Where those files are, whether they exist yet or not: the two-factor, lock and execution-history
// keys, the TLS private key, the web sign-in sessions, the database settings, a queued database
// move's request (it holds the password) and the git credential header of a managed agent.
[[nodiscard]] std::vector<std::string> agentSecretPaths();

// The secret files as the file system has them now; taken once per tool call. An existing file is
// known by its device and inode, so every link, hard link or spelling that reaches it counts.
class AgentSecretFiles {
 public:
  [[nodiscard]] static AgentSecretFiles current();

  // st is what stat or fstat gave for the file a tool reached.
  [[nodiscard]] bool holds(const struct stat& st) const;
  // For a write: the file path reaches now or, while there is none, the place a write would create
  // (links followed, folders resolved).
  [[nodiscard]] bool wouldWrite(const std::string& path) const;

 private:
  struct Identity {
    dev_t dev;
    ino_t ino;
  };
  std::vector<Identity> files_;
  std::vector<std::string> places_;
};

// What tool output must not show, longest first: the bytes of each key file raw, in hexadecimal and
// in base64, and the two-factor and lock TOTP secrets in base32. Read anew on every call, as the
// files and the stored secrets can appear or change at any time.
[[nodiscard]] std::vector<std::string> agentSecretValues();

}  // namespace kelto
