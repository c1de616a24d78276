// Writing the workspace files the manager pushes.
#pragma once

#include <map>
#include <string>

namespace kelto {

enum class WorkspaceFailureLog { kEach, kQuiet };

// Writes each file below the workspace folder (created with mode 755), its folders with mode 755
// and the file with mode 644 through a temporary file and a rename, so a failed write never
// leaves a cut file. Keys that are empty, absolute, climb out with "..", or lead through a link
// out of the workspace are skipped and logged. With kEach a failed write is logged too. Returns
// how many files were written.
std::size_t applyWorkspaceFiles(const std::map<std::string, std::string>& files,
                                WorkspaceFailureLog failures = WorkspaceFailureLog::kEach);

}  // namespace kelto
