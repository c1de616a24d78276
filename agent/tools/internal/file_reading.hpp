// Reading files for the tools: regular files only, opened so that nothing can block the open, read
// in pieces up to a bound with the turn's context checked between them, and never one of the
// agent's own secret files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class AgentSecretFiles;

// Files the kernel makes up as they are read (most of /proc and /sys) report a size of 0; they are
// read up to this.
inline constexpr std::uint64_t kUnsizedFileLimit = 8 << 20;

// Why a tool may not read the file st describes (stat with links followed): a folder as the
// read error it gives, a device, FIFO or socket naming what it is, a secret file; nothing for a
// regular file.
[[nodiscard]] std::optional<Error> toolReadRefusal(const std::string& path, const struct stat& st,
                                                   const AgentSecretFiles& secrets);

// The one way a tool opens a file to read it. A folder fails as reading one does ("read /x: Is a
// directory"); a device, FIFO or socket is refused naming what it is, and so is a secret file.
// O_NONBLOCK: a FIFO put in the file's place meanwhile cannot hold the open.
class ToolFile {
 public:
  [[nodiscard]] static Result<ToolFile> open(const std::string& path, const AgentSecretFiles& secrets);

  ToolFile(ToolFile&& other) noexcept;
  ToolFile& operator=(ToolFile&&) = delete;
  ToolFile(const ToolFile&) = delete;
  ToolFile& operator=(const ToolFile&) = delete;
  ~ToolFile();

  // The size the file had when opened.
  [[nodiscard]] std::uint64_t size() const { return size_; }

  // Hands the bytes to each in pieces: at most maxBytes, and never past the size at open (a file
  // growing meanwhile is read as it was), or kUnsizedFileLimit for a file that reports none. Fails
  // with the context's error once it ends. Returns the bytes read.
  [[nodiscard]] Result<std::uint64_t> read(const Context& ctx, std::uint64_t maxBytes,
                                           const std::function<void(std::string_view)>& each);

 private:
  ToolFile(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}

  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

// ToolFile::open against the secret files as they are now, then read.
[[nodiscard]] Result<std::uint64_t> readFileChunks(const Context& ctx, const std::string& path,
                                                   std::uint64_t maxBytes,
                                                   const std::function<void(std::string_view)>& each);

// The whole file for a tool that needs it at once; larger than maxBytes fails with a FileTooLarge
// detail before anything is read when its size says so.
[[nodiscard]] Result<std::string> readToolFile(const Context& ctx, const std::string& path,
                                               std::uint64_t maxBytes);

// The bound of the tools that hold a file whole (file_read_lines and the edits).
inline constexpr std::uint64_t kWholeFileLimit = 64 << 20;

}  // namespace kelto
