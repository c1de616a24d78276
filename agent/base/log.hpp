// The process log: one line per message on standard error, as
// "2026/12/15 01:02:03 writer_gate.cpp:88: [db] busy retry n=2".
#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace kelto {

// Writes one log line stamped with local date and time, the short file name and the line.
void logLine(const char* file, int line, std::string_view message);

// A prefix written before the date of every line, and whether lines name their source file and
// line; the stdio MCP server logs "[mcp] 2026/12/15 01:02:03 message" this way.
void setLogStyle(std::string_view prefix, bool withSource);

// Discards log output while on (subcommand runs load the configuration quietly).
void setLogDiscard(bool discard);
// Sends every line to `sink` instead of standard error (tests); an empty function restores it.
void setLogSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace kelto

#define KLOG(...) ::kelto::logLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
