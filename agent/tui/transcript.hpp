// The transcript view: styled parts laid out by the terminal UI's own layout, with a mouse
// selection made in display order but kept as logical offsets, so copying yields the stored text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/layout.hpp"
#include "tui/toolkit/textview.hpp"

namespace kelto {

struct tuiTranscriptPart {
  std::string text;
  std::string tag;  // a style tag for the whole part; empty for the default style
  bool operator==(const tuiTranscriptPart&) const = default;
};

// The view draws the rows in sight straight from the layout (it is the text view's line source).
class tuiTranscript : public tkWidget, private tkLineSource {
 public:
  tuiTranscript();
  tuiTranscript(const tuiTranscript&) = delete;
  tuiTranscript& operator=(const tuiTranscript&) = delete;

  tkTextView TextView;
  std::function<void()> onSelect;  // a drag began

  // False when parts, width and mode equal the stored ones (nothing is done then).
  bool setDocument(std::vector<tuiTranscriptPart> parts, int width, bool visual);
  void SetText(std::string_view text);
  // Screen point to character offset into the joined text.
  [[nodiscard]] int position(int x, int y) const;
  void extendSelection(int x, int y);
  bool handleMouse(const tkMouse& mouse) override;
  void draw(tkGrid& grid) override;
  void setRect(tkRect r) override {
    rect_ = r;
    TextView.setRect(r);
  }
  void setFocus(bool focus) override {
    focused_ = focus;
    TextView.setFocus(focus);
  }

  [[nodiscard]] int anchor() const { return anchor_; }
  [[nodiscard]] int selectionEnd() const { return end_; }
  [[nodiscard]] bool dragging() const { return dragging_; }
  // The selected characters as stored (logical order).
  [[nodiscard]] std::string selection() const;
  [[nodiscard]] const std::vector<tuiLine>& lines() const { return lines_; }

 private:
  [[nodiscard]] int lineCount() const override { return static_cast<int>(lines_.size()); }
  void drawLine(tkGrid& grid, int line, int x, int y, int width, int skip) const override;
  // The style of the part that holds the character at `offset`.
  [[nodiscard]] const tkStyle& styleAt(int offset) const;
  // Pointer to text line and column, clamped to the inner area and the lines.
  [[nodiscard]] std::pair<int, int> textPoint(int x, int y) const;
  [[nodiscard]] int lineShift(const tuiLine& line) const { return line.rtl ? std::max(0, width_ - line.width) : 0; }

  std::vector<tuiTranscriptPart> parts_;
  std::vector<int> partStarts_;  // offset of each part's first character
  std::vector<tkStyle> styles_;  // each part's tag, read once
  std::u32string source_;
  std::vector<tuiLine> lines_;
  int width_ = 1;
  bool visual_ = true;
  bool stored_ = false;
  int anchor_ = 0, end_ = 0;
  bool dragging_ = false;
  int dragAnchor_ = 0, dragRow_ = 0, dragCol_ = 0;
};

[[nodiscard]] std::unique_ptr<tuiTranscript> newTUITranscript();

}  // namespace kelto
