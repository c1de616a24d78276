// Chunked summarisation for compaction: the source cut into chunks that fit the compaction
// model, summarised two at a time and consolidated until one pass suffices; the memory notes of
// an archived span, and the plain one-shot summariser of other helpers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// The system prompt sent with every chunk.
extern const std::string_view kCompactionSystemPrompt;

// What a chunk pass asks for each chunk: (context, session, system text, user text).
using CompactionSummarizer = std::function<Result<std::string>(
    const Context& ctx, const std::string& session, const std::string& system, const std::string& user)>;
// Replaces the summariser of every later pass; an empty function restores the default.
void setCompactionSummarizer(CompactionSummarizer summarizer);
// The compaction model in one shot; an answer that did not end its turn is an error.
[[nodiscard]] Result<std::string> defaultCompactionSummarizer(const Context& ctx, const std::string& session,
                                                              const std::string& system,
                                                              const std::string& user);

// The largest chunk in bytes for the conversation's compaction model.
[[nodiscard]] std::int64_t compactionInputLimit(const std::string& session, std::int64_t outputLimit);
// One summary of text within outputLimit bytes; any failed chunk fails the whole pass.
[[nodiscard]] Result<std::string> compactChunkPass(const Context& ctx, const std::string& session,
                                                   std::string_view text, std::int64_t chunkLimit,
                                                   std::int64_t outputLimit, const std::string& stage);

// Durable notes of an archived span filed in the conversation's memory; every problem is logged.
void compactionMemoryNotes(const std::string& session, const std::string& source);
// The same in a task of its own.
void startCompactionMemoryNotes(const std::string& session, const std::string& source);

[[nodiscard]] Result<std::string> summarizeText(const std::string& system, const std::string& user,
                                                const std::string& session);

}  // namespace kelto
