// The support bundle builder: snapshots, secret discovery, the walk of the data and workspace
// folders, and the archive written entry by entry through the zip (and age) streams.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <linux/openat2.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/mime_sniff.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/db/readonly_open.hpp"
#include "core/db/transfer.hpp"
#include "ops/live_key_seal.hpp"
#include "ops/support/redact.hpp"
#include "ops/support/streams.hpp"
#include "ops/support_bundle.hpp"
#include "turns/credential_masks.hpp"
#include "turns/execution_history.hpp"

namespace kelto {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// 8,388,608 bytes. copyFile reads a .json file up to this size whole into memory so it can be
// rewritten as JSON; a larger one goes through the content check and, if it is text, line by line.
constexpr std::uint64_t kMaxJSONFile = 8ull * 1024 * 1024;
constexpr std::string_view kWorkspaceExcluded = "workspace excluded by export options";
constexpr std::string_view kPayloadError = "local history key missing or record could not be decrypted";

Error ctxErr(const Context& ctx) { return ctx.err().value_or(errCanceled()); }

std::string rfc3339(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", std::chrono::floor<std::chrono::seconds>(t));
}

// Each slash-separated part must be a real name, so "data/a.txt" passes while "/data", "data//a",
// "data/" and "data/../a" are refused. entry() fails the whole export on a refused path rather
// than recording an omission.
bool validArchivePath(std::string_view p) {
  if (p.empty() || p.starts_with('/') || p.find('\\') != std::string_view::npos ||
      p.find('\0') != std::string_view::npos)
    return false;
  for (const std::string& part : split(p, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Both paths must be absolute and without a trailing slash, as cleanAbs and canonical give them.
// The character after the root has to be a slash: "/srv/ab" starts with "/srv/a" but is not within
// it. "/" is handled first, because for "/etc" the character at index 1 is "e".
bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// Purely lexical: "." and ".." are folded but links are not resolved, and the path need not exist.
// "/a/b/../c/" becomes "/a/c", and "/" keeps its slash. An empty result means the path could not
// be made absolute.
std::string cleanAbs(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return {};
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.ends_with('/')) s.pop_back();
  return s;
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? cleanAbs(h) : std::string();
}

// A relative value counts as unset, as the XDG base directory rules ask, so the result depends on
// the working directory only if the fallback does.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v && v[0] == '/' ? std::string(v) : fallback;
}

// Folders that hold the host or other users rather than this agent.
bool wholeHostRoot(const std::string& resolved) {
  if (resolved == "/") return true;
  const std::string home = homeDir();
  // The arguments are deliberately this way round: with a home of "/home/u" it catches "/home/u"
  // and "/home", while "/home/u/agent" stays collectable.
  if (!home.empty() && within(home, resolved)) return true;  // the home folder or one above it
  // These match exactly, so "/var" is refused but a folder such as "/var/lib/agent" may be a root.
  // The kernel and runtime trees in the next list are refused at any depth.
  for (std::string_view sys : {"/tmp", "/var/tmp", "/etc", "/usr", "/var", "/opt", "/srv", "/boot"}) {
    if (resolved == sys) return true;
  }
  for (std::string_view sys : {"/proc", "/sys", "/dev", "/run"}) {
    if (within(resolved, std::string(sys))) return true;
  }
  return false;
}

// Roots arrive already canonical, so a link met here means the path changed after it was resolved.
// openat2 refuses a link in any component. Where the kernel lacks the call or a sandbox filter
// blocks it, plain open is used, whose O_NOFOLLOW looks at the last component.
int openRootDir(const std::string& path) {
  // Zeroed in full because the kernel rejects a request with unknown bits or fields set.
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EINVAL || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  return fd;
}

// Owns the descriptor and closes it on every way out, which the early returns hidden in TRY rely
// on. Copying is deleted because two owners would close the same number twice.
struct BundleFd {
  int fd = -1;
  explicit BundleFd(int f) : fd(f) {}
  ~BundleFd() {
    if (fd >= 0) ::close(fd);
  }
  BundleFd(const BundleFd&) = delete;
  BundleFd& operator=(const BundleFd&) = delete;
};

// Names in a folder, lexically ordered; "." and ".." left out.
Result<std::vector<std::string>> listDir(int dirfd) {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
  // dirfd stays usable for the openat and fstatat calls that follow. A duplicate shares its read
  // position with the original, hence the rewind before reading.
  int dup = ::dup(dirfd);
  if (dup < 0) return fail(osError("dup", "", errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return fail(osError("opendir", "", errno));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(osError("readdir", "", err));
  // Directory order is arbitrary on disk; sorting makes the entries and omissions of a folder come
  // out in a repeatable order.
  std::sort(names.begin(), names.end());
  return names;
}

// Maps a column to JSON without losing bytes. A blob that is valid UTF-8 without a NUL becomes a
// plain string, which lets the text redaction see it; any other becomes an object, so the single
// byte 0xff gives {"encoding":"base64","data":"/w=="}. SQL NULL becomes null.
json rowValue(const DBValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<DBBlob>(&v)) {
    std::string bytes(b->bytes.begin(), b->bytes.end());
    if (validUTF8(bytes) && bytes.find('\0') == std::string::npos) return bytes;
    return json{{"encoding", "base64"}, {"data", base64Encode(bytes)}};
  }
  return nullptr;
}

// Table names cannot be bound as SQL parameters, so they are quoted instead, with inner quotes
// doubled: a"b becomes "a""b".
std::string quoteIdent(std::string_view name) {
  std::string out(1, '"');
  out += replaceAll(name, "\"", "\"\"");
  out += '"';
  return out;
}

// Lets code that writes to a ByteWriter fill the zip entry currently open. It neither begins nor
// finishes the entry; supportBuilder::entry does both around it.
class ZipEntryWriter : public ByteWriter {
 public:
  explicit ZipEntryWriter(ZipStream& z) : z_(z) {}
  Status write(std::string_view d) override { return z_.write(d); }

 private:
  ZipStream& z_;
};

// Reads from text owned by the caller, which must outlive the reader. Ten bytes read with a buffer
// of four arrive as 4, 4 and 2, then 0 marks the end.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    n = std::min(n, s_.size());
    std::copy_n(s_.data(), n, buf);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

// Judges by the last dot, without regard to case: "NOTES.MD" matches and "log.txt.bin" does not.
// It is only a second opinion in copyFile, for files whose content was not recognized as text.
bool textExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = toLowerASCII(name.substr(dot));
  for (std::string_view e : {".py", ".sh", ".ts", ".go", ".js", ".md", ".log", ".yml", ".txt", ".csv", ".ini",
                             ".toml", ".yaml", ".conf", ".json", ".jsonl"}) {
    if (ext == e) return true;
  }
  return false;
}

// Must keep matching the names supportBundleFileName produces; otherwise each export saved in a
// collected folder would be packed into the next one.
bool previousBundle(std::string_view name) {
  return name.starts_with("kelto-support-") && (name.ends_with(".zip") || name.ends_with(".zip.age"));
}

// SQLite's write-ahead, shared-memory and rollback files are meaningful only beside the live
// database at the same moment, and the snapshot already holds the committed data.
bool sidecar(std::string_view name) {
  return name.ends_with("-wal") || name.ends_with("-shm") || name.ends_with("-journal");
}

bool executable(std::string_view head) {
  // The literal is split because a hex escape takes every hex digit that follows: joined up, the E
  // of ELF would be read as part of the number.
  return head.starts_with(
             "\x7f"
             "ELF") ||
         head.starts_with("MZ") || head.starts_with("\xcf\xfa\xed\xfe") ||
         head.starts_with("\xfe\xed\xfa\xcf");
}

}  // namespace

// ordered_json keeps the keys in the order written here. The three lists are set to an array
// first, so an empty one is written as [] and not as null.
ordered_json supportManifest::toJSON() const {
  ordered_json j;
  j["format"] = "kelto-support";
  j["format_version"] = 1;
  j["created_at"] = createdAt;
  j["agent_version"] = agentVersion;
  j["git_sha"] = kBuildGitSha;
  j["os"] = kBuildOS;
  j["arch"] = kBuildArch;
  j["toolchain_version"] = std::string("g++ ") + __VERSION__;
  j["include_keys"] = includeKeys;
  j["include_workspace"] = includeWorkspace;
  j["encrypted"] = encrypted;
  j["roots"] = ordered_json::array();
  for (const auto& r : roots) j["roots"].push_back({{"source", r.path}, {"archive", r.archive}});
  j["entries"] = ordered_json::array();
  for (const auto& e : entries)
    j["entries"].push_back({{"path", e.path}, {"bytes", e.bytes}, {"sha256", e.sha256}});
  j["omissions"] = ordered_json::array();
  for (const auto& o : omissions) j["omissions"].push_back({{"path", o.path}, {"reason", o.reason}});
  j["notes"] = notes;
  return j;
}

// The time is written in UTC to the whole second, so two exports within one second get the same
// name. The prefix and both endings are what previousBundle recognizes.
std::string supportBundleFileName(std::chrono::system_clock::time_point at, bool encrypted) {
  return fmt::format("kelto-support-{:%Y%m%dT%H%M%SZ}.zip{}", std::chrono::floor<std::chrono::seconds>(at),
                     encrypted ? ".age" : "");
}

// Streams a table one row at a time, so its size does not matter for memory. The callback gets the
// row by mutable reference and may edit it in place; its first error, or a cancelled context,
// closes the query and ends the pass. An empty table never calls it.
Status supportDBRows(const Context& ctx, Database& db, const std::string& table,
                     const std::function<Status(json& row)>& fn) {
  DBRows rows = TRY(db.query(ctx, "SELECT * FROM " + quoteIdent(table)));
  std::vector<std::string> names;
  while (rows.next()) {
    if (names.empty()) {
      for (std::size_t i = 0; i < rows.columnCount(); ++i) names.push_back(rows.columnName(i));
    }
    json row = json::object();
    for (std::size_t i = 0; i < names.size(); ++i) row[names[i]] = rowValue(rows.value(i));
    if (Status st = fn(row); !st) {
      (void)rows.close();
      return st;
    }
    if (ctx.done()) {
      (void)rows.close();
      return fail(ctxErr(ctx));
    }
  }
  // next() returning false can mean the end or a failed step; the final status tells which, so a
  // broken read is not taken for a short table.
  return rows.err();
}

namespace {

// Builds one archive for one run() call. run() first collects secrets from the config, the
// database snapshot and the live voice key into red_, freezes it, and only then writes. Tables,
// folder files and generated documents all pass through entry(), which enforces the limits and
// records path, size and digest in m_. Skipped items go to omit() instead. roots() fills excluded_
// before any folder is walked, and later steps read it.
class supportBuilder {
 public:
  supportBuilder(const Context& ctx, supportOptions& opts, const std::string& staging,
                 const SupportProgress& progress, const Config& cfg)
      : ctx_(ctx), opts_(opts), staging_(cleanAbs(staging)), progress_(progress), cfg_(cfg) {}

  Result<supportManifest> run(Database* db, const std::string& outPath);

 private:
  Status entry(const std::string& path, const std::function<Status(ByteWriter&)>& content);
  Status entryText(const std::string& path, std::string_view text) {
    return entry(path, [&](ByteWriter& w) { return w.write(text); });
  }
  Status database(Database& db, const std::string& prefix, const std::string& snapshotPath);
  Status discoverDB(Database& snap);
  void discoverLiveKey();
  Status tree(const std::string& root, const std::string& archive, bool dataRoot);
  Status walk(int dirfd, const std::string& absDir, const std::string& rel, const std::string& archive,
              bool dataRoot);
  Status file(int dirfd, const std::string& name, const std::string& rel, const std::string& archivePath,
              bool dataRoot);
  bool workspaceExcluded(const std::string& abs) const {
    return std::any_of(excluded_.begin(), excluded_.end(),
                       [&](const std::string& w) { return within(abs, w); });
  }
  void omit(std::string path, std::string_view reason) {
    m_.omissions.push_back({std::move(path), std::string(reason)});
  }
  Status copyFile(int fd, std::uint64_t size, const std::string& name, std::string_view head,
                  const std::string& archivePath);
  Status roots(Database& snap);
  void redactRow(const std::string& table, json& row) const;

  // The context, options, progress callback and config are references, so the caller's objects
  // must outlive the builder.
  const Context& ctx_;
  supportOptions& opts_;
  std::string staging_;
  const SupportProgress& progress_;
  const Config& cfg_;
  supportManifest m_;
  supportRedactor red_;
  // Points at a ZipStream local to run(), so entry() may only be called while run() is active and
  // after it has set this.
  ZipStream* zip_ = nullptr;
  std::uint64_t total_ = 0;
  std::vector<std::string> excluded_;
  std::vector<std::string> walked_;
  std::string execKey_;
  // The canonical data folder, set by tree(). file() needs a full path to open the memory database
  // through SQLite, which cannot work from a descriptor.
  std::string dataRootPath_;
  std::optional<std::array<std::uint8_t, 32>> vaultKey_;
};

Status supportBuilder::entry(const std::string& path, const std::function<Status(ByteWriter&)>& content) {
  // These checks come before the zip entry is begun, so a cancelled or refused export does not
  // leave an entry half open.
  if (ctx_.done()) return fail(ctxErr(ctx_));
  if (m_.entries.size() >= kSupportMaxEntries)
    return fail("support bundle exceeds the 100,000 file export limit");
  if (!validArchivePath(path)) return fail("invalid bundle entry path");
  if (progress_) progress_(path, m_.entries.size(), total_);
  TRY(zip_->begin(path));
  ZipEntryWriter zw(*zip_);
  // Each entry may use only what the earlier ones left: with 19 GiB counted, the next can write 1
  // GiB. The limit is on content before compression or encryption, as it is counted on the way
  // into the zip stream, and it stops a large file midway instead of after it.
  supportCountWriter counted(zw, kSupportMaxBytes - total_, "support bundle exceeds the 20 GiB export limit");
  TRY(content(counted));
  auto [bytes, digest] = TRY(zip_->finish());
  total_ += bytes;
  // Recorded only after the entry is finished, so the manifest does not list an entry whose
  // content failed.
  m_.entries.push_back({path, bytes, std::move(digest)});
  return {};
}

// Works in two steps on a row taken from the snapshot. Sealed payloads are opened first so that
// they can be read in the bundle; then, without keys, every column is either replaced by the
// redaction mark or filtered for known secrets. With keys the row keeps the sealed payload next to
// its decoded form.
void supportBuilder::redactRow(const std::string& table, json& row) const {
  static const std::set<std::string, std::less<>> kSealed = {"conversation_tool_steps",
                                                             "conversation_tool_steps_deleted", "sdk_events",
                                                             "local_schedules", "work_external_results"};
  // These tables store payload encrypted under the local execution key. A key of any length but 32
  // bytes counts as missing, and the row then carries an error note instead of the content. A
  // payload that opens but does not parse as JSON gets neither field.
  if (kSealed.contains(table)) {
    if (auto it = row.find("payload"); it != row.end() && it->is_string()) {
      std::optional<std::string> plain;
      if (execKey_.size() == 32) {
        std::array<std::uint8_t, 32> key{};
        std::copy_n(execKey_.begin(), 32, key.begin());
        if (auto opened =
                supportOpenCipher(key, it->get_ref<const std::string&>(), executionHistoryLabel())) {
          plain = std::move(*opened);
        }
      }
      if (!plain) {
        row["decoded_payload_error"] = kPayloadError;
      } else if (auto decoded = supportDecodeJSON(*plain)) {
        if (!opts_.includeKeys && decoded->is_object()) decoded->erase("provider_replay");
        row["decoded_payload"] = std::move(*decoded);
      }
      // The ciphertext can go because the decoded copy, or the error note, was taken from it
      // above; erasing it earlier would leave nothing to open.
      if (!opts_.includeKeys) row.erase("payload");
    }
  }
  if (opts_.includeKeys) return;
  // In the settings table the secret is told by the row, not the column: the name sits in "key"
  // and the secret in "value", so the row's key decides what happens to its value.
  const bool secretSetting = table == "settings" && row.contains("key") && row["key"].is_string() &&
                             supportSecretField(row["key"].get_ref<const std::string&>());
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string& col = it.key();
    // Both fields were added above and are not table columns, so the name test is skipped for
    // them. The decoded content is still filtered; the error is a fixed text.
    if (col == "decoded_payload" || col == "decoded_payload_error") {
      if (col == "decoded_payload") it.value() = red_.value(it.value());
      continue;
    }
    // A column named "key" is exempt from the name test, since it holds names such as a setting's;
    // it still gets the value filter below.
    if ((col != "key" && supportSecretField(col)) || (secretSetting && col == "value") ||
        (table == "agent_mfa" && (col == "pending" || col == "pending_actor")) ||
        (table == "project_processes" && (col == "identity" || col == "pairing"))) {
      it.value() = kRedacted;
    } else {
      it.value() = red_.value(it.value());
    }
  }
}

// Exports one snapshot, not a live database: a JSON Lines file per table and one for the schema.
// With keys the raw SQLite file is added first, because a raw copy cannot be filtered row by row.
// snapshotPath must be the file behind db.
Status supportBuilder::database(Database& db, const std::string& prefix, const std::string& snapshotPath) {
  const std::vector<std::string> tables = TRY(supportTables(ctx_, db));
  if (opts_.includeKeys) {
    TRY(entry(prefix + ".sqlite", [&](ByteWriter& w) -> Status {
      BundleFd fd(::open(snapshotPath.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.fd < 0) return fail(osError("open", snapshotPath, errno));
      struct stat st {};
      if (::fstat(fd.fd, &st) != 0) return fail(osError("stat", snapshotPath, errno));
      FdReader r(ctx_, fd.fd, static_cast<std::uint64_t>(st.st_size));
      char buf[65536];
      for (;;) {
        std::size_t n = TRY(r.read(buf, sizeof buf));
        if (n == 0) return {};
        TRY(w.write(std::string_view(buf, n)));
      }
    }));
  }
  for (const std::string& t : tables) {
    if (!opts_.includeKeys && (t == "agent_mfa_grants" || t == "agent_mfa_recovery")) {
      omit(prefix + "/" + t, "authentication grants/recovery secrets");
      continue;
    }
    // Escaping keeps an unusual table name within a single part of the archive path, which entry()
    // would otherwise check as folders.
    TRY(entry(prefix + "/tables/" + pathEscape(t) + ".jsonl", [&](ByteWriter& w) {
      return supportDBRows(ctx_, db, t, [&](json& row) -> Status {
        redactRow(t, row);
        return w.write(dumpJSON(row) + "\n");
      });
    }));
  }
  return entry(prefix + "/schema.jsonl", [&](ByteWriter& w) -> Status {
    // Rows without SQL are the indexes SQLite makes by itself for constraints, which the table's
    // own statement already implies. The statements are filtered as well, since a default value or
    // a trigger can contain literal text.
    DBRows rows = TRY(db.query(
        ctx_, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY type, name"));
    while (rows.next()) {
      std::string type, name, sql;
      TRY(rows.scan(type, name, sql));
      if (!opts_.includeKeys) sql = red_.text(sql);
      TRY(w.write(dumpJSON(json{{"name", name}, {"sql", sql}, {"type", type}}) + "\n"));
    }
    return rows.err();
  });
}

// Must run before red_ is frozen and before anything is written, because a secret found here may
// also occur in logs, conversations or files exported later. Tables a database does not have are
// skipped, and a value that cannot be decrypted or parsed does not fail the export.
Status supportBuilder::discoverDB(Database& snap) {
  const std::vector<std::string> tables = TRY(supportTables(ctx_, snap));
  for (std::string_view t : {"settings", "vault_items", "gmail_settings", "gmail_accounts",
                             "merrowel_accounts", "project_process_access"}) {
    if (std::find(tables.begin(), tables.end(), t) == tables.end()) continue;
    const std::string table(t);
    TRY(supportDBRows(ctx_, snap, table, [&](json& row) -> Status {
      if (table == "settings") {
        const json& key = row.contains("key") ? row["key"] : json();
        const json& value = row.contains("value") ? row["value"] : json();
        // The setting's name marks the whole value as secret, so it is remembered as it stands.
        // Other settings may hold JSON with secrets inside, so each value that parses is searched
        // too; one row can take both paths.
        if (key.is_string() && supportSecretField(key.get_ref<const std::string&>())) red_.remember(value);
        if (value.is_string()) {
          if (auto parsed = supportDecodeJSON(value.get_ref<const std::string&>())) red_.discover(*parsed);
        }
      }
      // The columns below are sealed with the vault key, so without it only the plain settings
      // above can contribute.
      if (!vaultKey_) return {};
      for (const char* col : {"ciphertext", "client_ciphertext", "credentials"}) {
        auto it = row.find(col);
        if (it == row.end() || !it->is_string()) continue;
        auto plain = supportOpenCipher(*vaultKey_, it->get_ref<const std::string&>(), "");
        if (!plain) continue;
        auto parsed = supportDecodeJSON(*plain);
        if (!parsed) {
          // A decrypted value that is not JSON is itself the secret, for example a bare token. In
          // JSON, a vault item is remembered entirely while the account tables are searched for
          // their secret fields.
          red_.rememberText(*plain);
        } else if (table == "vault_items") {
          red_.remember(*parsed);
        } else {
          red_.discover(*parsed);
        }
      }
      return {};
    }));
  }
  return {};
}

// The sealed live voice key, opened with its own key file and label; any failure leaves it out.
void supportBuilder::discoverLiveKey() {
  auto settings = readFileLimited(cfg_.dataDir + "/" + std::string(kGeminiLiveSettingsFile), 1 << 20);
  if (!settings) return;
  auto parsed = supportDecodeJSON(*settings);
  if (!parsed || !parsed->is_object()) return;
  auto cipher = parsed->find("key_cipher");
  if (cipher == parsed->end() || !cipher->is_string()) return;
  auto raw = readGeminiLiveKeyFile(cfg_.dataDir + "/" + std::string(kGeminiLiveKeyFile));
  // The key must be exactly 32 bytes, the size of the array it is copied into.
  if (!raw || raw->size() != 32) return;
  std::array<std::uint8_t, 32> key{};
  std::copy_n(raw->begin(), 32, key.begin());
  if (auto plain = supportOpenCipher(key, cipher->get_ref<const std::string&>(), geminiLiveKeyLabel())) {
    red_.rememberText(*plain);
  }
}

// Writes an open file as one entry. With keys the bytes go out unchanged; otherwise JSON is
// rewritten as a document, other text is filtered line by line, and the rest is copied raw, since
// editing binary data would corrupt it. head must be the start of the same file, as it decides
// between text and binary.
Status supportBuilder::copyFile(int fd, std::uint64_t size, const std::string& name, std::string_view head,
                                const std::string& archivePath) {
  return entry(archivePath, [&](ByteWriter& w) -> Status {
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(osError("seek", name, errno));
    FdReader reader(ctx_, fd, size);
    auto copyRaw = [&]() -> Status {
      char buf[65536];
      for (;;) {
        std::size_t n = TRY(reader.read(buf, sizeof buf));
        if (n == 0) return {};
        TRY(w.write(std::string_view(buf, n)));
      }
    };
    if (opts_.includeKeys) return copyRaw();
    if (toLowerASCII(name).ends_with(".json") && size <= kMaxJSONFile) {
      std::string whole;
      whole.reserve(size);
      char buf[65536];
      for (;;) {
        std::size_t n = TRY(reader.read(buf, sizeof buf));
        if (n == 0) break;
        whole.append(buf, n);
      }
      // If the text does not parse as JSON, it is filtered by lines from memory, because the
      // reader has already been used up. A file cut off while being written takes this path.
      if (auto rewritten = red_.jsonText(whole)) return w.write(*rewritten + "\n");
      StringReader sr(whole);
      return red_.lines(w, sr);
    }
    const std::string type = detectContentType(head);
    // The extension helps only if the first 512 bytes hold no NUL, so a binary file named "x.log"
    // is not run through the line filter on its name alone.
    const bool text = type.starts_with("text/") || type.find("json") != std::string::npos ||
                      type.find("xml") != std::string::npos ||
                      (head.find('\0') == std::string_view::npos && textExtension(name));
    if (text) return red_.lines(w, reader);
    return copyRaw();
  });
}

// Decides by name first, before opening, then by content through one descriptor, so what is
// checked is what gets copied. A file that cannot be used becomes an omission and the export goes
// on; a read error or a failed write ends it.
Status supportBuilder::file(int dirfd, const std::string& name, const std::string& rel,
                            const std::string& archivePath, bool dataRoot) {
  if (previousBundle(name)) {
    omit(archivePath, "previous support export");
    return {};
  }
  if (sidecar(name)) {
    omit(archivePath, "live database sidecar; use the database snapshot");
    return {};
  }
  // No omission is recorded, because run() has already exported this database from its snapshot
  // under databases/agent.
  if (dataRoot && rel == "agent.db") return {};
  if (!opts_.includeKeys && supportCredentialFile(rel)) {
    omit(archivePath, "credential file");
    return {};
  }
  // Non-blocking, so a file swapped for a pipe meanwhile cannot hold the export.
  BundleFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    omit(archivePath, "file cannot be opened");
    return {};
  }
  struct stat st {};
  // walk() saw a regular file under this name; the check is repeated on the descriptor because the
  // name may have been replaced in between.
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    omit(archivePath, "file changed during export");
    return {};
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::string head(512, '\0');
  ssize_t got;
  do {
    // pread leaves the file position alone, so sniffing does not affect the copy that follows.
    got = ::pread(fd.fd, head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(osError("read", archivePath, errno));
  // The file may have grown since fstat; cutting the head to the recorded size keeps both views
  // consistent. For an empty file the head is empty and the file is copied as an empty entry.
  head.resize(std::min<std::uint64_t>(static_cast<std::uint64_t>(got), size));
  // The SQLite header is 15 visible characters and a NUL. The length is given explicitly because a
  // view built from the bare literal would stop at the NUL and compare only 15.
  if (head.starts_with(std::string_view("SQLite format 3\0", 16))) {
    if (dataRoot && rel == "memory_embeddings.db") {
      const std::string snapPath = staging_ + "/memory-snapshot.db";
      // The only database besides agent.db that is exported from the data folder. It is opened
      // read-only and copied to a snapshot, because reading the live file directly could mix pages
      // from before and after a write. The snapshot is deleted whether the export of its tables
      // works or not.
      auto live = TRY(openSQLiteReadOnly(dataRootPath_ + "/memory_embeddings.db"));
      auto snap = supportSnapshot(ctx_, *live, snapPath);
      (void)live->close();
      if (!snap) {
        (void)::unlink(snapPath.c_str());
        return fail(snap.error());
      }
      Status st2 = database(**snap, "databases/memory", snapPath);
      (void)(*snap)->close();
      (void)::unlink(snapPath.c_str());
      return st2;
    }
    omit(archivePath, "unmanaged SQLite database; not copied while it may be live");
    return {};
  }
  if (executable(head)) {
    omit(archivePath, "executable binary");
    return {};
  }
  return copyFile(fd.fd, size, name, head, archivePath);
}

// Goes down one folder at a time relative to an open descriptor, so renaming a parent during the
// walk cannot lead it elsewhere. rel is the path below the root, empty at the top, and is what the
// credential rules see; absDir is used only to compare with the excluded and staging folders. One
// descriptor stays open per level.
Status supportBuilder::walk(int dirfd, const std::string& absDir, const std::string& rel,
                            const std::string& archive, bool dataRoot) {
  auto names = listDir(dirfd);
  if (!names) {
    omit(rel.empty() ? archive : archive + "/" + rel, "unreadable or changed during export");
    return {};
  }
  for (const std::string& name : *names) {
    if (ctx_.done()) return fail(ctxErr(ctx_));
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string archivePath = archive + "/" + childRel;
    const std::string abs = absDir + "/" + name;
    struct stat st {};
    // The entry itself is examined, not a link's target, so a link to a folder is not a directory
    // here and ends up as an omission further down.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      omit(archivePath, "unreadable or changed during export");
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (workspaceExcluded(abs)) {
        omit(archivePath, kWorkspaceExcluded);
      } else if (abs == staging_) {
        omit(archivePath, "export staging directory");
      } else if (name.starts_with(kSupportBundleTmpPrefix)) {
        omit(archivePath, "temporary support export");
      } else if (name == ".git" || name == "node_modules" || name == ".build" || name == "__pycache__" ||
                 name == ".cache" || name == "browser-profile" || name == "chrome-profile") {
        omit(archivePath, "runtime/dependency/cache directory");
      } else if (!opts_.includeKeys && supportCredentialFile(childRel)) {
        omit(archivePath, "credential directory");
      } else {
        // The folder may have been swapped for a link since fstatat; O_NOFOLLOW makes that an
        // omission instead of a walk outside the root.
        BundleFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) {
          omit(archivePath, "unreadable or changed during export");
          continue;
        }
        TRY(walk(sub.fd, abs, childRel, archive, dataRoot));
      }
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      omit(archivePath, "symlink or special file (targets are not followed)");
      continue;
    }
    // The special handling of the agent's own databases applies only to files directly in the data
    // folder; "old/agent.db" is treated like any other file.
    TRY(file(dirfd, name, childRel, archivePath, dataRoot && rel.empty()));
  }
  return {};
}

Status supportBuilder::tree(const std::string& root, const std::string& archive, bool dataRoot) {
  BundleFd fd(openRootDir(root));
  if (fd.fd < 0) {
    omit(root, "root cannot be opened");
    return {};
  }
  if (dataRoot) dataRootPath_ = root;
  return walk(fd.fd, root, "", archive, dataRoot);
}

// Works in two passes. The first resolves every candidate and collects all excluded workspaces;
// the second walks what is left. In a single pass the data folder, which comes first, would be
// walked before a workspace inside it was known to be excluded.
Status supportBuilder::roots(Database& snap) {
  struct Candidate {
    std::string path, archive;
  };
  std::vector<Candidate> cands;
  const std::string dataDir = cfg_.dataDir;
  cands.push_back({dataDir, "data"});
  cands.push_back({cfg_.workspaceDir, "workspaces/default"});
  const std::string home = homeDir();
  if (!home.empty()) {
    const std::string desktopAgent = envOr("XDG_DATA_HOME", home + "/.local/share") + "/Kelto Agent/agent";
    // The desktop log folder belongs to the desktop installation, so it is added only when the
    // configured data folder is the desktop one.
    if (!dataDir.empty() && cleanAbs(dataDir) == cleanAbs(desktopAgent))
      cands.push_back({envOr("XDG_STATE_HOME", home + "/.local/state") + "/Kelto", "logs/desktop"});
  }
  {
    auto rows =
        snap.query(ctx_,
                   "SELECT DISTINCT workspace_dir FROM session_meta WHERE workspace_dir IS NOT NULL AND "
                   "workspace_dir <> '' ORDER BY workspace_dir");
    if (!rows) {
      // An agent without conversations yet has no preferences table.
      if (rows.error().text().find("no such table") == std::string::npos)
        return failWrap("cannot enumerate conversation workspaces", rows.error());
    } else {
      while (rows->next()) {
        std::string dir;
        TRY(rows->scan(dir));
        // Named by the first 16 hex digits of the path's SHA-256, so the same folder gets the same
        // archive name in each export and two folders do not collide. The real path is in the
        // manifest's roots.
        cands.push_back({dir, "workspaces/custom-" + hexEncode(sha256(dir)).substr(0, 16)});
      }
      if (Status st = rows->err(); !st)
        return failWrap("cannot enumerate conversation workspaces", st.error());
    }
  }

  std::vector<std::pair<std::string, std::string>> kept;  // resolved path, archive name
  for (const Candidate& c : cands) {
    if (c.path.empty()) continue;
    std::error_code ec;
    auto abs = std::filesystem::absolute(c.path, ec);
    if (ec) return fail("cannot make " + c.path + " absolute: " + ec.message());
    // Resolving links makes the comparisons below reliable: two spellings of one folder become
    // equal, and a link to the home folder is recognized as such. A folder that does not exist
    // fails here and is noted.
    auto resolved = std::filesystem::canonical(abs, ec);
    if (ec) {
      omit(abs.string(), "root unavailable");
      continue;
    }
    const std::string r = resolved.string();
    // Tested before the workspace exclusion on purpose: a workspace set to the home folder must
    // not enter excluded_, or a data folder below it would be dropped as well.
    if (wholeHostRoot(r)) {
      omit(r, "whole host/home roots are not collected");
      continue;
    }
    if (!opts_.includeWorkspace && c.archive.starts_with("workspaces/")) {
      excluded_.push_back(r);
      omit(c.archive, kWorkspaceExcluded);
      continue;
    }
    kept.emplace_back(r, c.archive);
  }
  for (const auto& [r, archive] : kept) {
    // A kept root can itself lie inside an excluded workspace, for example a data folder kept in
    // the project folder.
    if (workspaceExcluded(r)) {
      omit(archive, kWorkspaceExcluded);
      continue;
    }
    // A root inside one already taken, such as a workspace under the data folder, was covered by
    // that walk and would be exported twice. This also drops duplicates, as a path counts as
    // within itself.
    if (std::any_of(walked_.begin(), walked_.end(), [&](const std::string& w) { return within(r, w); }))
      continue;
    walked_.push_back(r);
    m_.roots.push_back({r, archive});
    TRY(tree(r, archive, archive == "data"));
  }
  return {};
}

// Reads the kernel's count for this process: a line "Threads:" followed by a tab and 7 is cut
// after its 8 characters, trimmed and parsed to 7. Zero means the count could not be read.
std::size_t liveThreads() {
  auto status = readFileLimited("/proc/self/status", 65536);
  if (!status) return 0;
  for (const std::string& line : split(*status, "\n")) {
    if (line.starts_with("Threads:"))
      return static_cast<std::size_t>(parseInt(trimSpace(line.substr(8))).value_or(0));
  }
  return 0;
}

// The order is fixed: snapshot, collect secrets, freeze the redactor, create the archive, write
// the entries, then the manifest. Errors return at once through TRY; a missing or changed source
// file is mostly an omission instead.
Result<supportManifest> supportBuilder::run(Database* db, const std::string& outPath) {
  m_.createdAt = rfc3339(std::chrono::system_clock::now());
  m_.agentVersion = cfg_.version;
  m_.includeKeys = opts_.includeKeys;
  m_.includeWorkspace = opts_.includeWorkspace;
  m_.encrypted = opts_.encrypt;
  m_.notes = {
      "Diagnostic export, not an automatic restore image. No commands in this bundle should be executed by a "
      "viewer.",
      "SQLite data is captured consistently per database; files may change while the agent keeps working.",
      "Without keys: stored credential fields and recognized credential files are removed, and known secrets "
      "are "
      "filtered from text. Conversations and arbitrary user files remain private data; this is not an "
      "anonymization guarantee.",
      "No host environment dump, unrelated home folders, OS keychain, installed runtimes, dependency caches "
      "or "
      "symlink targets are collected. Every skipped item is listed below."};
  if (opts_.cli) {
    m_.notes.push_back(
        "CLI export: configuration comes from the selected installation's config.json; unsaved settings held "
        "only "
        "by a running agent/manager are unavailable. Runtime/build diagnostics describe the exporter "
        "process.");
  }
  if (!db) return fail("agent database unavailable");

  // Everything later reads this copy, so the secrets are collected from the same rows that get
  // exported, even while the agent keeps writing.
  const std::string snapPath = staging_ + "/agent-snapshot.db";
  auto snapped = supportSnapshot(ctx_, *db, snapPath);
  if (!snapped) {
    (void)::unlink(snapPath.c_str());
    return fail(snapped.error());
  }
  std::shared_ptr<Database> snap = *snapped;
  // Closes and deletes the snapshot on every return below. It holds references, so it must be
  // declared after snap and snapPath in order to be destroyed before them.
  struct SnapCleanup {
    std::shared_ptr<Database>& db;
    const std::string& path;
    ~SnapCleanup() {
      (void)db->close();
      (void)::unlink(path.c_str());
    }
  } cleanup{snap, snapPath};

  // A missing key file is not an error: execKey_ stays empty and redactRow marks the sealed
  // payloads as undecodable. A vault key that is not base64 for 32 bytes likewise leaves vaultKey_
  // unset.
  if (auto key = readFileLimited(cfg_.dataDir + "/" + std::string(kExecutionKeyFile), 4096)) execKey_ = *key;
  if (auto vk = base64Decode(cfg_.vaultKey); vk && vk->size() == 32) {
    std::array<std::uint8_t, 32> k{};
    std::copy_n(vk->begin(), 32, k.begin());
    vaultKey_ = k;
  }

  auto configText = encodeConfigFile(cfg_);
  if (!configText) return fail(configText.error());
  json configValue = TRY(parseJSON(*configText));
  // Runs on the unfiltered config; the filtered copy is made further down, after the secrets in it
  // have been learned.
  red_.discover(configValue);
  TRY(discoverDB(*snap));
  discoverLiveKey();
  // The set of secrets is complete from here on. Any new source must be read above this line to
  // have an effect on the output.
  red_.freeze();

  // O_EXCL refuses a path that already exists, including a link, and mode 0600 gives the bundle to
  // this user alone from the moment it is created.
  BundleFd out(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail(osError("create", outPath, errno));
  FdWriter fileWriter(out.fd);
  std::unique_ptr<AgeWriter> age;
  if (opts_.encrypt) age = TRY(AgeWriter::open(fileWriter, opts_.password));
  // The password is wiped as soon as the age writer has been opened with it, so it does not stay
  // in memory during a long export. opts_ is the caller's object, which therefore comes back with
  // an empty password.
  OPENSSL_cleanse(opts_.password.data(), opts_.password.size());
  opts_.password.clear();
  // The layers are stacked from the file up: zip writes to the buffer, the buffer to age if
  // encrypting, and that to the file. They are locals declared in this order so each is destroyed
  // before the one it writes to.
  BufferedWriter buffered(age ? static_cast<ByteWriter&>(*age) : fileWriter, 4096);
  ZipStream zip(buffered);
  zip_ = &zip;

  if (!opts_.includeKeys) configValue = red_.value(configValue);
  TRY(entryText("config/effective.json", dumpJSONIndent(configValue, 2)));

  struct mallinfo2 mi = ::mallinfo2();
  ordered_json runtime;
  runtime["pid"] = ::getpid();
  runtime["tasks"] = liveThreads();
  runtime["cpus"] = std::thread::hardware_concurrency();
  // Large blocks that malloc maps separately are not part of its arena figures, so they are added
  // to both sums: 10 MiB used in the arena and 4 MiB mapped give 14 MiB.
  runtime["heap_bytes"] = mi.uordblks + mi.hblkhd;
  runtime["system_bytes"] = mi.arena + mi.hblkhd;
  runtime["build_time"] = kBuildTime;
  runtime["git_dirty"] = kBuildGitDirty;
  TRY(entryText("diagnostics/runtime.json", dumpJSONIndent(runtime, 2)));

  TRY(database(*snap, "databases/agent", snapPath));
  TRY(roots(*snap));

  // Comes after roots(), which fills excluded_. The key and certificate files may lie outside all
  // collected folders, so with keys they are added by their configured paths.
  if (opts_.includeKeys && !cfg_.webuiTLSKey.empty()) {
    for (auto [name, path] :
         {std::pair{"private-key", cfg_.webuiTLSKey}, {"certificate", cfg_.webuiTLSCert}}) {
      if (path.empty()) continue;
      const std::string archivePath = std::string("credentials/tls-") + name;
      std::error_code ec;
      // excluded_ holds resolved paths, so the file's path is resolved before the comparison;
      // otherwise a link into an excluded workspace would go unnoticed.
      auto resolved = std::filesystem::canonical(path, ec);
      if (!ec && workspaceExcluded(resolved.string())) {
        omit(archivePath, kWorkspaceExcluded);
        continue;
      }
      auto bytes = readFileLimited(path, kSupportMaxBytes);
      if (!bytes) {
        omit(archivePath, "configured TLS file unavailable");
        continue;
      }
      TRY(entryText(archivePath, *bytes));
    }
  }

  // The manifest is not among its own entries.
  TRY(zip.begin("manifest.json"));
  // Built only now, when the entries and omissions are complete. It is written straight to the
  // zip, so it carries no digest of itself and does not count towards the limits.
  TRY(zip.write(dumpJSONIndent(m_.toJSON(), 2)));
  TRY(zip.finish());
  // Each layer is ended before the one below it: the zip writes its closing records into the
  // buffer, the flush hands them to age, and age writes its last chunk to the file. Any other
  // order would cut off the end of the archive. fsync comes last, so success means the data has
  // reached the disk.
  TRY(zip.close());
  TRY(buffered.flush());
  if (age) TRY(age->close());
  if (::fsync(out.fd) != 0) return fail(osError("sync", outPath, errno));
  return m_;
}

}  // namespace

Result<supportManifest> buildSupportBundle(const Context& ctx, Database* db, supportOptions& opts,
                                           const std::string& staging, const std::string& outPath,
                                           const SupportProgress& progress, const Config& cfg) {
  supportBuilder b(ctx, opts, staging, progress, cfg);
  auto result = b.run(db, outPath);
  // run() wipes the password itself once the archive is open; this covers the returns before that
  // point, such as a failed snapshot. On a string already cleared it does nothing.
  OPENSSL_cleanse(opts.password.data(), opts.password.size());
  opts.password.clear();
  return result;
}

}  // namespace kelto
