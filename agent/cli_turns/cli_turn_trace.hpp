// What the one-process-per-turn CLI engines share within a turn: pasted images as temporary files,
// and the answer, thinking lines and tool events built from the CLI's output.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "session/chat_images.hpp"
#include "turns/turn_context.hpp"

namespace kelto {

// A tool result in a thinking line: trimmed, cut to 300 bytes with "…" when longer.
[[nodiscard]] std::string toolResultExcerpt(std::string_view text);

// The images written to temporary files, each noted in the message; removed with this object.
class CLITurnImages {
 public:
  CLITurnImages() = default;
  CLITurnImages(const CLITurnImages&) = delete;
  CLITurnImages& operator=(const CLITurnImages&) = delete;
  ~CLITurnImages();
  // The message with one note per written image; the error is already worded for the user.
  [[nodiscard]] Result<std::string> attach(const std::string& message, const ImageAttachments& images);

 private:
  std::vector<std::string> paths_;
};

// The turn's answer text, thinking text and tool names, and the events they make.
class CLITurnTrace {
 public:
  CLITurnTrace(const TurnEventSink& emit, std::string key, bool verbose)
      : emit_(emit), key_(std::move(key)), verbose_(verbose) {}

  void text(const std::string& delta);
  void toolUse(const std::string& name, const std::string& id);
  // status "" sends neither the tool's name nor a status.
  void toolResult(const std::string& id, const std::string& result, const std::string& status);
  // Commentary shows only with verbose display.
  void commentary(const std::string& text);

  std::string answer;
  std::string thinking;

 private:
  void think(const std::string& line);
  const TurnEventSink& emit_;
  std::string key_;
  bool verbose_;
  std::map<std::string, std::string> toolNames_;
};

}  // namespace kelto
