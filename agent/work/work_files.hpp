// Watched workspace files of a waiting plan: signatures taken beneath the working directory, the
// watches stored with a wake, and the poll of the one-second queue tick.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "work/work_record.hpp"

namespace kelto {

class DBTx;

// A watch with the working directory and the signature taken when it was set.
struct PreparedWorkFile {
  WorkFileWatch watch;
  std::string workspace;
  std::string signature;
};

// "missing", or "<size>:<mtime ns>" of a regular file reached beneath dir (links followed only
// inside it). Nothing is ever opened for reading.
[[nodiscard]] Result<std::string> workFileSignature(const std::string& dir, const std::string& rel);
// The path cleaned relative to the working directory ("." for empty); absolute, escaping and
// backslashed paths are refused.
[[nodiscard]] Result<std::string> workRelativePath(std::string_view path);
[[nodiscard]] Result<std::vector<PreparedWorkFile>> prepareWorkFiles(const Context& ctx, std::string_view session,
                                                                     const std::vector<WorkFileWatch>& watches);
// Replaces the plan's watches inside the caller's transaction.
[[nodiscard]] Status saveWorkFiles(const Context& ctx, DBTx& tx, std::int64_t workID,
                                   const std::vector<PreparedWorkFile>& files);
// One pass: at most 64 due watches, each at most every 15 s.
void pollWorkFiles();

}  // namespace kelto
