// The Manage Agents window: every agent with its name (renamed in place), address and the result
// of its last test, with buttons that call back into the app shell.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/core/agent_probe.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

class AgentsWindowController : public std::enable_shared_from_this<AgentsWindowController> {
 public:
  static std::shared_ptr<AgentsWindowController> create(GtkApplication* app);
  ~AgentsWindowController();
  AgentsWindowController(const AgentsWindowController&) = delete;
  AgentsWindowController& operator=(const AgentsWindowController&) = delete;

  GtkWindow* window() const { return window_; }
  // Reloads, shows the window in front and tests every agent.
  void present();
  void reload();
  void testAll();

  std::function<void(int)> onConnect, onEditAddress, onRemove;
  std::function<void()> onAdd, onRenamed;

  // Results by agent address, kept until the app quits, also for a closed window.
  static std::map<std::string, Probe>& probes();

 private:
  explicit AgentsWindowController(GtkApplication* app) : app_(app) {}
  void build();
  void commitRenames();
  void updateButtons();
  std::optional<int> selectedRow() const;
  void test(const AgentEntry& entry);
  void fill(GtkWidget* cell, int column, int row);
  void drawStatus(GtkWidget* label, int row);
  void redrawStatus(const std::string& url);
  void startRenaming(int row);
  void rowActivated(int row, bool nameColumn);
  bool isLocal(int row) const;

  static void setupCell(GtkSignalListItemFactory*, GtkListItem* item, gpointer column);
  static void bindCell(GtkSignalListItemFactory*, GtkListItem* item, gpointer column);
  static void unbindCell(GtkSignalListItemFactory*, GtkListItem* item, gpointer column);

  GtkApplication* app_;
  GtkWindow* window_ = nullptr;
  GtkWidget* table_ = nullptr;
  GtkStringList* rows_ = nullptr;
  GtkSingleSelection* selection_ = nullptr;
  std::vector<AgentEntry> agents_;
  LocalAgentFacts local_;
  std::set<std::string> testing_;
  std::map<std::string, GtkWidget*> buttons_;
  std::map<int, GtkWidget*> nameCells_, addressCells_, statusCells_;  // the cells that exist, by row
  std::optional<unsigned long> observer_;
  bool committing_ = false;
  bool reloading_ = false;
  std::shared_ptr<AgentsWindowController*> alive_;
};

}  // namespace keltomac
