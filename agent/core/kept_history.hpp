// A conversation's stored rows kept across its turns. A turn reads its whole history, and in a
// long conversation that read costs more than the rest of the turn; a kept copy is read again
// only from its last row on, for as long as no change of this process's SQLite connections can
// have touched the rows it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models/message.hpp"

namespace kelto {

class Database;

// A change to every row: to a table the history reads beside conversations (summaries, template
// runs), to the schema, or a database opened.
inline constexpr std::int64_t kAllHistoryRows = INT64_MIN;

// What a writing statement's row changes mean for kept histories.
struct HistoryWrites {
  // An UPDATE of conversations setting only columns the history never reads (activity_json,
  // say): its updated rows change no kept history. Its inserts and deletes still do.
  bool updatesUnread = false;
  // The statement changes the history's other tables or the schema: every kept row is void.
  bool all = false;
};
[[nodiscard]] HistoryWrites historyWritesOf(std::string_view sql);
// Whether sql may be an UPDATE of conversations that gives rows another conversation or id.
[[nodiscard]] bool movesConversationRows(std::string_view sql);

// One SQLite connection's row changes: noted while the statement runs, so before they can be
// visible to another connection, and published when the statement (outside a transaction) or the
// transaction ends. A rolled back change is published as well: it voids a kept row for nothing.
class HistoryRowWatch {
 public:
  HistoryRowWatch() = default;
  HistoryRowWatch(const HistoryRowWatch&) = delete;
  HistoryRowWatch& operator=(const HistoryRowWatch&) = delete;
  ~HistoryRowWatch() { ended(); }

  void changed(std::int64_t rowid);  // a row of conversations, or kAllHistoryRows
  void ended();

 private:
  std::vector<std::int64_t> pending_;
};

// Every kept row void: a database was opened.
void historyRowsChangedAll();

// The kept rows of conversations, oldest first, per database and conversation. Bounded in
// conversations and in bytes; the least recently used goes first.
class KeptHistory {
 public:
  struct Copy {
    std::vector<Message> rows;  // the conversation's rows with id from `lowest` to maxID
    std::int64_t maxID = 0;     // the last row read (lowest - 1 when none)
    std::uint64_t generation = 0;
  };

  // The count of published changes: taken before a read, it dates what the read saw.
  [[nodiscard]] std::uint64_t generation() const;
  // A copy of the kept rows of the conversation read from `lowest`; false without one.
  [[nodiscard]] bool find(const Database& db, std::string_view session, std::int64_t lowest, Copy& out);
  // Whether no change published after `since`, nor one still unpublished, touched a row with id
  // from lowest to maxID. Rows after maxID are read again, so changes to them do not count.
  [[nodiscard]] bool unchanged(std::uint64_t since, std::int64_t lowest, std::int64_t maxID) const;
  // Keeps the rows of a read that began at `generation`, replacing what was kept.
  void keep(const Database& db, const std::string& session, std::int64_t lowest, const std::vector<Message>& rows,
            std::int64_t maxID, std::uint64_t generation);

  // Adds the rows read after a kept copy's maxID (oldest first) to what is kept, when it is still
  // that copy; counts a read served from kept rows.
  void extend(const Database& db, std::string_view session, std::int64_t fromMaxID, const std::vector<Message>& rows,
              std::int64_t maxID, std::uint64_t generation);

  // Tests: how many reads were served from kept rows.
  [[nodiscard]] std::uint64_t hitsForTesting() const;
};

KeptHistory& keptHistory();

inline constexpr std::size_t kKeptHistoryConversations = 64;
inline constexpr std::size_t kKeptHistoryBytes = std::size_t{4} << 20;

}  // namespace kelto
