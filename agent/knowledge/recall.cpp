// Recall scoring, fusion and excerpts.
#include "knowledge/recall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/semantic_index.hpp"
#include "knowledge/tool_memory.hpp"
#include "knowledge/tool_memory_scope.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "turns/execution_history.hpp"

namespace kelto {
namespace {

// Score points for a text that holds the whole query. They are added after the tripling of the
// token sum, so the factor does not touch them.
constexpr double kWholeQueryBonus = 20;
constexpr double kAllTokensFactor = 3;
constexpr size_t kRecallExcerptChars = 1800;
// Characters kept in front of the match, so that an excerpt shows what led up to it.
constexpr size_t kExcerptLead = 450;

// Byte offset of the n-th character.
size_t charOffset(std::string_view s, size_t n) {
  // Each step moves on at least one byte, so a decode that reports size 0 cannot stall the loop.
  // An n past the end gives the size of s, which makes the result usable in substr as it is.
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += std::max<size_t>(1, decodeRune(s, at).size);
  return std::min(at, s.size());
}

bool containsQuery(std::string_view text, std::string_view query) {
  return toLowerASCII(text).find(toLowerASCII(query)) != std::string::npos;
}

// The query lower-cased and tokenized once per search, not once per candidate.
struct ScoredQuery {
  // Lower-cased in the ASCII range, as lexicalScore does with the text, so the two can be compared
  // byte for byte.
  std::string lower;
  std::vector<std::string> tokens;
  explicit ScoredQuery(std::string_view q) : lower(toLowerASCII(q)), tokens(tokenize(q)) {}
};

// With the tokens "red" and "fox", a text holding "red fox" scores (3 + 3) * 3 + 20 = 38, one
// holding "fox, red" scores 18, and one with "red" alone scores 3. Tokens are looked up as
// substrings, so "red" also counts inside "hundred".
double lexicalScore(std::string_view text, const ScoredQuery& q) {
  const std::string lower = toLowerASCII(text);
  const std::string& wanted = q.lower;
  const std::vector<std::string>& tokens = q.tokens;
  // An empty query would be found in any text, so it is ruled out here and cannot earn the bonus.
  const bool whole = !wanted.empty() && lower.find(wanted) != std::string::npos;
  if (tokens.empty()) return whole ? kWholeQueryBonus : 0;
  double sum = 0;
  bool all = true;
  for (const std::string& t : tokens) {
    if (lower.find(t) != std::string::npos) {
      sum += static_cast<double>(runeCount(t));
    } else {
      all = false;
    }
  }
  if (all) sum *= kAllTokensFactor;
  if (whole) sum += kWholeQueryBonus;
  return sum;
}

// Appending and then recallTop, for a list that already is a top list: the hit goes after
// every hit of an equal or higher score, and one that only ties the last of a full list is dropped.
void pushTop(std::vector<RecallHit>& list, RecallHit hit) {
  // Relies on the list being sorted by falling score, so its last entry is the lowest. Most
  // candidates of a long scan leave here without an insert.
  if (list.size() >= kRecallTop && hit.score <= list.back().score) return;
  // Finds the first hit with a strictly lower score. In 9, 7, 7, 3 a new 7 goes before the 3, so
  // among equals the one met first stays ahead.
  auto at = std::upper_bound(list.begin(), list.end(), hit.score,
                             [](double score, const RecallHit& h) { return score > h.score; });
  list.insert(at, std::move(hit));
  if (list.size() > kRecallTop) list.pop_back();
}

// At most limit bytes of a regular file, and whether more followed; nothing for a file that does
// not open or read (a FIFO among the notes must not hang a search).
std::optional<std::string> readNotePrefix(const std::string& path, size_t limit, bool& more) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once. The file type is then
  // checked on the open descriptor, so the check and the reads concern the same file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    // One byte more than the limit is asked for, to tell a file that ends exactly there from a
    // longer one. With limit 10, a 10-byte file gives more = false, while an 11-byte file gives
    // more = true and is cut to 10.
    text.resize(limit + 1);
    size_t got = 0;
    bool ok = true;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      // A read interrupted by a signal is repeated. Any other error drops the whole text,
      // including what was already read, and leaves the caller's flag as it was.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (ok) {
      more = got > limit;
      text.resize(std::min(got, limit));
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

// Inverse of vectorBlob in the semantic index: four bytes per float, lowest byte first, whatever
// the host's byte order. The two must change together, or stored vectors turn into other numbers.
// Bytes beyond a multiple of four are ignored.
std::vector<float> decodeVector(const DBBlob& blob) {
  std::vector<float> vec(blob.bytes.size() / 4);
  for (size_t i = 0; i < vec.size(); ++i) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob.bytes[i * 4 + static_cast<size_t>(b)]) << (8 * b);
    std::memcpy(&vec[i], &bits, 4);
  }
  return vec;
}

// Applies the index's own rules on which messages count before redacting, so keyword search and
// the vectors cover the same messages. Redaction comes before any matching or display of the text.
std::string conversationText(std::string_view role, std::string_view content) {
  return redactExecutionText(semanticIndexText(role, content));
}

// The similarity list over the local index; the note when the query could not be embedded.
Status similarityList(const Context& ctx, std::string_view query,
                      const std::function<bool(std::string_view key)>& accept, std::vector<RecallHit>& list,
                      std::string& note) {
  auto cfg = config();
  // Decides which model embeds the query, and with it which stored rows can be compared, since the
  // scan below takes only rows of that same model.
  std::string model = cfg->postgresContextMemory ? std::string(kContextEmbedModel)
                                                 : std::string(trimSpace(cfg->embedModel));
  if (model.empty()) model = effectiveEmbedModel(*cfg);
  auto embedded = voyageEmbedAtContext(ctx, embedURL(), cfg->voyageKey, model, {std::string(query)}, "query");
  if (!embedded || embedded->size() != 1 || embedded->front().empty()) {
    // A cancelled context is an error that ends the search. Any other embedding failure only
    // leaves a note and an empty list, so the keyword list can still answer.
    if (auto err = ctx.err()) return fail(*err);
    note = std::string(kRecallEmbedNote);
    return {};
  }
  const std::vector<float>& wanted = embedded->front();
  auto db = openSemanticDB();
  if (!db) return {};
  // One statement is one read transaction: the scan sees the last committed state and, in WAL
  // mode, neither waits for nor holds back the indexer's commits.
  DBRows rows = TRY(db->query(ctx, "SELECT conv_id, session_key, vec FROM conv_embeddings WHERE model=? ORDER BY conv_id DESC",
                              dbArgs(model)));
  DBBlob blob;
  while (rows.next()) {
    RecallHit hit;
    TRY(rows.scan(hit.convID, hit.session, blob));
    // Asked before the vector is decoded, so rows of conversations the caller rules out cost no
    // arithmetic.
    if (!accept(hit.session)) continue;
    hit.score = cosine(wanted, decodeVector(blob));
    // Also drops the -1 that cosine gives for vectors of different lengths, which cannot be
    // compared.
    if (hit.score <= 0) continue;
    // Must be spelled exactly as in the keyword scan, because recallFuse joins the two lists on
    // this id. Role, text and date stay empty here and are read later for the hits that are kept.
    hit.id = fmt::format("conversation:{}", hit.convID);
    pushTop(list, std::move(hit));
  }
  return rows.err();
}

}  // namespace

// Prepares the query again on each call. The scans in this file build one ScoredQuery and call
// lexicalScore instead.
double recallLexicalScore(std::string_view text, std::string_view query) {
  return lexicalScore(text, ScoredQuery(query));
}

void recallTop(std::vector<RecallHit>& hits) {
  // The stable sort keeps hits of equal score in the order they came in, which pushTop reproduces
  // one hit at a time.
  std::stable_sort(hits.begin(), hits.end(), [](const RecallHit& a, const RecallHit& b) { return a.score > b.score; });
  if (hits.size() > kRecallTop) hits.resize(kRecallTop);
}

// Uses positions alone, since cosines and keyword scores have no common scale. First place in one
// list gives 1/61, about 0.0164, while place 40 in both gives 2/100 = 0.02, so agreement between
// lists outweighs one good place.
std::vector<RecallHit> recallFuse(const std::vector<std::vector<RecallHit>>& lists) {
  std::vector<RecallHit> fused;
  std::unordered_map<std::string, size_t> at;
  for (const auto& list : lists) {
    for (size_t p = 0; p < list.size(); ++p) {
      // Maps an id to its index in the fused vector. An index stays valid when the vector grows,
      // where a pointer or reference would not.
      auto [it, fresh] = at.try_emplace(list[p].id, fused.size());
      if (fresh) {
        fused.push_back(list[p]);
        // The score of the source list is cleared so that it does not leak into the sum of
        // reciprocals.
        fused.back().score = 0;
      }
      fused[it->second].score += 1.0 / (kRecallFusion + static_cast<double>(p + 1));
    }
  }
  std::stable_sort(fused.begin(), fused.end(), [](const RecallHit& a, const RecallHit& b) { return a.score > b.score; });
  return fused;
}

// A match at character 1000 gives characters 550 to 2350, and a match at 300 starts at 0. Without
// any match the excerpt is the beginning of the text.
std::string recallExcerpt(std::string_view text, std::string_view query) {
  if (runeCount(text) <= kRecallExcerptChars) return std::string(text);
  // ASCII lower-casing changes no byte count, so an offset found in this copy is valid in the
  // original text too.
  const std::string lower = toLowerASCII(text);
  size_t found = std::string::npos;
  if (const std::string wanted = toLowerASCII(query); !wanted.empty()) found = lower.find(wanted);
  if (found == std::string::npos) {
    // The fallback takes the first token, in query order, that occurs at all. That need not be the
    // earliest match in the text.
    for (const std::string& t : tokenize(query)) {
      if ((found = lower.find(t)) != std::string::npos) break;
    }
  }
  size_t startChar = 0;
  if (found != std::string::npos) {
    const size_t before = runeCount(text.substr(0, found));
    startChar = before > kExcerptLead ? before - kExcerptLead : 0;
  }
  const size_t from = charOffset(text, startChar);
  const size_t to = charOffset(text.substr(from), kRecallExcerptChars);
  return std::string(text.substr(from, to));
}

std::vector<RecallChunk> recallChunks(std::string_view text) {
  std::vector<RecallChunk> out;
  RecallChunk cur;
  size_t curChars = 0;
  // Closes the current chunk and starts an empty one. Calling it with nothing gathered adds no
  // chunk, so repeated blank lines do no harm.
  auto end = [&] {
    if (!cur.text.empty()) out.push_back(std::move(cur));
    cur = {};
    curChars = 0;
  };
  int lineNo = 0;
  size_t pos = 0;
  while (pos <= text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    // After the last line the position is set one past the size, which ends the loop. The loop
    // condition includes the size itself, so the end of the text is handled as a line too.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    if (trimSpace(line).empty()) {
      end();
      continue;
    }
    size_t chars = runeCount(line);
    if (chars > kRecallChunkChars) {
      end();
      // A line of 4000 characters gives two pieces of 1800 here. The remaining 400 go on as an
      // ordinary line, and the lines after it may join them.
      while (chars > kRecallChunkChars) {
        const size_t cut = charOffset(line, kRecallChunkChars);
        out.push_back({lineNo, std::string(line.substr(0, cut))});
        line.remove_prefix(cut);
        chars -= kRecallChunkChars;
      }
    }
    // The 1 stands for the newline added to each line. Lines of 1000 and 700 characters share a
    // chunk (1001 + 701 = 1702), while 1000 and 900 would make 1902 and are split.
    if (curChars + chars + 1 > kRecallChunkChars) end();
    if (cur.text.empty()) cur.line = lineNo;
    cur.text.append(line);
    cur.text += '\n';
    curChars += chars + 1;
  }
  end();
  return out;
}

Result<std::vector<RecallMemoryRoot>> recallMemoryRoots(const Context& ctx, bool allScopes) {
  const std::string key = sessionKeyFromCtx(ctx);
  std::vector<RecallMemoryRoot> roots;
  // A known conversation sees a single folder, its own. The label names the project when its
  // preferences lead to one that exists.
  if (!allScopes && !key.empty()) {
    std::string label = "session " + key;
    if (auto project = getProject(getSessionPrefs(key).project)) label = "project " + quote(project->name);
    roots.push_back({memoryRootForSession(key), std::move(label)});
    return roots;
  }
  std::set<std::string> seen;
  // The first label given to a path wins, so the order of the calls below matters: workspace, then
  // projects, then conversations.
  auto add = [&](std::string path, std::string label) {
    if (seen.insert(path).second) roots.push_back({std::move(path), std::move(label)});
  };
  if (key.empty()) {
    if (const std::string ws = config()->workspaceDir; !ws.empty()) add(ws, "agent workspace");
  }
  for (const Project& p : listProjects()) add(memoryRootForScope("project:" + p.id), "project " + quote(p.name));
  std::vector<std::string> keys;
  if (databaseOpen()) {
    if (auto db = agentDB()) {
      DBRows rows =
          TRY(db->query(ctx, "SELECT session_key FROM session_meta UNION SELECT session_key FROM conversations"));
      while (rows.next()) {
        std::string k;
        TRY(rows.scan(k));
        keys.push_back(std::move(k));
      }
      TRY(rows.err());
    }
  }
  // The current conversation may not be in either table yet. If it is, the duplicate path is
  // dropped by add.
  if (!key.empty()) keys.push_back(key);
  for (const std::string& k : keys) {
    // A conversation in a project (even one since deleted) keeps its notes with the project.
    if (!k.empty() && !getSessionPrefs(k).project.empty()) continue;
    add(memoryRootForSession(k), k.empty() ? "agent workspace" : "session " + k);
  }
  return roots;
}

RecallMemory recallMemoryCandidates(const Context& ctx, std::string_view query,
                                    const std::vector<RecallMemoryRoot>& roots, bool collectAll, bool exact) {
  RecallMemory out;
  const ScoredQuery scored(query);
  // One budget for all roots together, so folders early in the list are served first.
  size_t budget = kRecallScanBudget;
  for (const RecallMemoryRoot& root : roots) {
    if (root.path.empty()) continue;
    for (const std::string& file : listMemoryFilesAt(root.path)) {
      if (auto err = ctx.err()) {
        out.status = fail(*err);
        return out;
      }
      if (budget < 1) {
        out.truncated = true;
        return out;
      }
      bool more = false;
      auto text = readNotePrefix(file, std::min(budget, kRecallFileLimit), more);
      if (!text) continue;
      if (more) out.truncated = true;
      // The read was limited to the remaining budget, so this unsigned subtraction cannot wrap.
      // Eight files of 2 MiB use up the 16 MiB.
      budget -= text->size();
      // With root "/n" or "/n/", the file "/n/a/b.md" becomes "a/b.md". A file not under the root
      // keeps its full path.
      const std::string rel = file.size() > root.path.size() && file.starts_with(root.path)
                                  ? file.substr(root.path.size() + (root.path.ends_with('/') ? 0 : 1))
                                  : file;
      int seq = 0;
      for (RecallChunk& chunk : recallChunks(*text)) {
        // Redacted before the query is compared, so a query cannot match what redaction takes out.
        std::string body(trimSpace(redactExecutionText(chunk.text)));
        if (body.empty()) continue;
        if (exact && !containsQuery(body, query)) continue;
        RecallHit hit;
        // Pieces cut from one long line share a line number, and the running number keeps their
        // ids apart.
        hit.id = fmt::format("memory:{}:{}:{}:{}", root.path, rel, chunk.line, seq++);
        hit.source = root.label;
        hit.path = rel;
        hit.line = chunk.line;
        hit.score = lexicalScore(body, scored);
        hit.text = std::move(body);
        // This call copies the hit and the next one moves it, so their order must stay. Both
        // copies carry the same id and can be fused.
        if (collectAll) pushTop(out.wide, hit);
        if (hit.score > 0) pushTop(out.keyword, std::move(hit));
      }
    }
  }
  return out;
}

RecallConversations recallConversationCandidates(const Context& ctx, std::string_view query, std::string_view mode,
                                                 const std::function<bool(std::string_view key)>& accept) {
  RecallConversations out;
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (!db) {
    out.status = fail("history database unavailable");
    return out;
  }
  // The lambda gives TRY a Status to return early with, while the function itself returns a
  // struct. After a failure the hits are emptied below, so a partial list does not pass for a
  // result.
  auto run = [&]() -> Status {
    std::vector<RecallHit> similar;
    if (mode != "text" && semanticEnabled()) TRY(similarityList(ctx, query, accept, similar, out.note));
    std::vector<RecallHit> keyword;
    const ScoredQuery scored(query);
    {
      // Walks the whole history, newest first, so pushTop prefers newer messages among equal
      // scores. The content is not kept in the hits, which keeps the running list small.
      DBRows rows = TRY(db->query(
          ctx, "SELECT id,session_key,role,content FROM conversations WHERE role IN ('user','assistant') ORDER BY id DESC"));
      std::string content;
      while (rows.next()) {
        RecallHit hit;
        TRY(rows.scan(hit.convID, hit.session, hit.role, content));
        if (!accept(hit.session)) continue;
        const std::string text = conversationText(hit.role, content);
        if (mode == "text" && !containsQuery(text, query)) continue;
        hit.score = lexicalScore(text, scored);
        if (hit.score <= 0) continue;
        hit.id = fmt::format("conversation:{}", hit.convID);
        pushTop(keyword, std::move(hit));
      }
      TRY(rows.err());
    }
    // The similarity list comes first, so it wins ties: first place in either list alone scores
    // 1/61. Both lists together can hold 80 hits, which leaves replacements for those skipped
    // below.
    for (RecallHit& hit : recallFuse({similar, keyword})) {
      if (out.hits.size() >= kRecallTop) break;
      std::string content;
      // The row is read again by id and session, since it may have gone or changed hands after the
      // scan. A failed read skips this hit and does not end the search.
      if (!db->queryRow(ctx, "SELECT role,content,COALESCE(created_at,'') FROM conversations WHERE id=? AND session_key=?",
                        dbArgs(hit.convID, hit.session), hit.role, content, hit.created)) {
        continue;
      }
      hit.text = recallExcerpt(conversationText(hit.role, content), query);
      if (hit.text.empty()) continue;
      out.hits.push_back(std::move(hit));
    }
    return {};
  };
  if (Status st = run(); !st) {
    out.hits.clear();
    out.status = st;
  }
  return out;
}

}  // namespace kelto
