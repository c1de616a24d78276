// The toolkit's widgets: flex rows and columns, pages, a centring grid, a bordered frame, lists
// with secondary lines, forms (input, masked input, drop-down, button), a button bar and focus;
// and the OSC 52 clipboard write.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/toolkit/events.hpp"
#include "tui/toolkit/grid.hpp"

namespace kelto {

class tkWidget {
 public:
  virtual ~tkWidget() = default;
  virtual void draw(tkGrid& grid) = 0;
  // True when the event was used.
  virtual bool handleKey(const tkKey&) { return false; }
  virtual bool handleMouse(const tkMouse& mouse) { return rect_.contains(mouse.x, mouse.y); }
  virtual void setRect(tkRect r) { rect_ = r; }
  [[nodiscard]] tkRect rect() const { return rect_; }
  virtual void setFocus(bool focus) { focused_ = focus; }
  [[nodiscard]] bool focused() const { return focused_; }

 protected:
  tkRect rect_;
  bool focused_ = false;
};

// Children side by side (row) or stacked (column): a fixed size, or a share of what is left.
class tkFlex : public tkWidget {
 public:
  explicit tkFlex(bool row) : row_(row) {}
  void add(std::shared_ptr<tkWidget> child, int fixed, int proportion = 0);
  // Takes every child out, to lay the flex out anew (side by side when row).
  void clear(bool row);
  void setRect(tkRect r) override;
  void draw(tkGrid& grid) override;
  bool handleMouse(const tkMouse& mouse) override;

 private:
  struct Item {
    std::shared_ptr<tkWidget> widget;
    int fixed, proportion;
  };
  bool row_;
  std::vector<Item> items_;
};

// Named pages drawn in order; a later visible page (a dialog) lies over the earlier ones.
class tkPages : public tkWidget {
 public:
  void add(std::string name, std::shared_ptr<tkWidget> page, bool visible);
  void show(std::string_view name);  // visible, drawn last
  void hide(std::string_view name);
  void switchTo(std::string_view name);  // the only visible one
  void remove(std::string_view name);
  [[nodiscard]] bool has(std::string_view name) const;
  [[nodiscard]] std::string front() const;
  void setRect(tkRect r) override;
  void draw(tkGrid& grid) override;
  bool handleKey(const tkKey& key) override;
  bool handleMouse(const tkMouse& mouse) override;

 private:
  struct Page {
    std::string name;
    std::shared_ptr<tkWidget> widget;
    bool visible;
  };
  std::vector<Page> pages_;
};

// Centres a child of a given size (clipped to the area).
class tkCenter : public tkWidget {
 public:
  tkCenter(std::shared_ptr<tkWidget> child, int width, int height) : child_(std::move(child)), w_(width), h_(height) {}
  void setSize(int width, int height) { w_ = width, h_ = height; }
  void setRect(tkRect r) override;
  void draw(tkGrid& grid) override { child_->draw(grid); }
  bool handleKey(const tkKey& key) override { return child_->handleKey(key); }
  bool handleMouse(const tkMouse& mouse) override { return child_->handleMouse(mouse); }
  void setFocus(bool focus) override { child_->setFocus(focus); }

 private:
  std::shared_ptr<tkWidget> child_;
  int w_, h_;
};

// A border with a title around one child, which gets the inner area, the keys and the focus.
class tkFrame : public tkWidget {
 public:
  explicit tkFrame(std::shared_ptr<tkWidget> child, std::string title = {});
  tkStyle bodyStyle, borderStyle, titleStyle;
  void setTitle(std::string title) { title_ = std::move(title); }
  [[nodiscard]] const std::shared_ptr<tkWidget>& child() const { return child_; }
  void setRect(tkRect r) override;
  void draw(tkGrid& grid) override;
  bool handleKey(const tkKey& key) override { return child_->handleKey(key); }
  bool handleMouse(const tkMouse& mouse) override;
  void setFocus(bool focus) override;

 private:
  std::shared_ptr<tkWidget> child_;
  std::string title_;
};

struct tkListItem {
  std::string main;
  std::string secondary;  // a second line under the main one when not empty
};

class tkList : public tkWidget {
 public:
  tkList();
  std::function<void(int)> onSelected;  // Enter or a click on an item
  tkStyle mainStyle, secondaryStyle, selectedStyle;
  bool visual = true;  // right-to-left labels in visual order
  int labelWidth = 0;  // labels cut to this many columns when above 0
  bool laidOut = false;  // labels come fitted and ordered already: drawn as they are

  void setItems(std::vector<tkListItem> items);
  [[nodiscard]] int current() const { return current_; }
  [[nodiscard]] int count() const { return static_cast<int>(items_.size()); }
  void setCurrent(int index);
  void draw(tkGrid& grid) override;
  bool handleKey(const tkKey& key) override;
  bool handleMouse(const tkMouse& mouse) override;

 private:
  [[nodiscard]] int rowsOf(int index) const { return items_[index].secondary.empty() ? 1 : 2; }
  void keepVisible();
  std::vector<tkListItem> items_;
  int current_ = 0;
  int top_ = 0;
};

// A form of labelled fields, one per line, notes of several lines, and a row of buttons; Tab and
// Shift+Tab move the focus over fields and buttons. A drop-down opens its list on Enter or a click.
class tkForm : public tkWidget {
 public:
  tkForm();
  tkStyle labelStyle, fieldStyle, buttonStyle, activeButtonStyle;
  // A focused drop-down, and its open list's entries and selected entry.
  tkStyle focusedChoiceStyle, choiceListStyle, choiceSelectedStyle;

  // Drawn around the form when set: a border, and a title in titleStyle.
  void setBorder(std::string title, tkStyle border, tkStyle titleStyle);
  // Returns the field's index; a width above 0 sets the field's columns.
  int addInput(std::string label, std::string text, bool masked = false, int width = 0);
  int addDropDown(std::string label, std::vector<std::string> options, int current);
  // Text wrapped to `width` columns over `rows` lines; never takes the focus.
  int addNote(std::string text, int width, int rows);
  void addButton(std::string label, std::function<void()> pressed);
  [[nodiscard]] std::string text(int field) const;
  void setText(int field, std::string_view text);
  [[nodiscard]] int option(int field) const;
  [[nodiscard]] int focusIndex() const { return focus_; }
  void setFocusIndex(int index);
  [[nodiscard]] bool listOpen() const { return open_ >= 0; }
  void draw(tkGrid& grid) override;
  bool handleKey(const tkKey& key) override;
  bool handleMouse(const tkMouse& mouse) override;

 private:
  struct Field {
    std::string label;
    std::u32string text;
    int cursor = 0;
    bool masked = false;
    std::vector<std::string> options;  // a drop-down when not empty
    int option = 0;
    int width = 0;
    bool note = false;
    int rows = 1;
  };
  struct Button {
    std::string label;
    std::function<void()> pressed;
    tkRect at;
  };
  [[nodiscard]] int stops() const { return static_cast<int>(fields_.size() + buttons_.size()); }
  [[nodiscard]] bool takesFocus(int stop) const {
    return stop >= static_cast<int>(fields_.size()) || !fields_[static_cast<size_t>(stop)].note;
  }
  void step(int direction);
  [[nodiscard]] int labelWidth() const;
  [[nodiscard]] tkRect inner() const;
  // The row of each field inside the form, and the row of the buttons.
  [[nodiscard]] int fieldRow(int field) const;
  [[nodiscard]] tkRect listRect(int field) const;
  bool listKey(const tkKey& key);
  std::vector<Field> fields_;
  std::vector<Button> buttons_;
  int focus_ = 0;
  int open_ = -1;  // the drop-down whose list is open
  int openChoice_ = 0;
  bool border_ = false;
  std::string title_;
  tkStyle borderStyle_, titleStyle_;
};

// One row of buttons of equal width; Left and Right move among them while it has the focus.
class tkButtonBar : public tkWidget {
 public:
  tkButtonBar();
  tkStyle buttonStyle, activeStyle;
  void addButton(std::string label, std::function<void()> pressed);
  [[nodiscard]] int active() const { return active_; }
  void draw(tkGrid& grid) override;
  bool handleKey(const tkKey& key) override;
  bool handleMouse(const tkMouse& mouse) override;

 private:
  [[nodiscard]] tkRect buttonRect(int i) const;
  struct Button {
    std::string label;
    std::function<void()> pressed;
  };
  std::vector<Button> buttons_;
  int active_ = 0;
};

// Moves the focus among widgets, one holding it at a time.
class tkFocus {
 public:
  void add(std::shared_ptr<tkWidget> widget) { ring_.push_back(std::move(widget)); }
  void set(const std::shared_ptr<tkWidget>& widget);
  void next(int step);
  [[nodiscard]] std::shared_ptr<tkWidget> current() const;

 private:
  std::vector<std::shared_ptr<tkWidget>> ring_;
  int at_ = -1;
};

// The OSC 52 sequence that puts text on the terminal's clipboard.
[[nodiscard]] std::string tkClipboardWrite(std::string_view text);

}  // namespace kelto
