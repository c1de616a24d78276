// database.env (read with environment overrides, validated, written atomically), the PostgreSQL
// connection URL, and openAgentDatabase.
#include "core/db/settings.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/db/locks.hpp"
#include "core/db/postgres_open.hpp"

namespace kelto {
namespace {

constexpr const char* kEnvFile = "database.env";
constexpr std::string_view kEnvPrefix = "KELTO_DATABASE_";
constexpr std::string_view kEnvHeader =
    "# Kelto database settings. Process environment overrides this file. Restart to apply.";
// bufio.Scanner's default token limit, which the file format inherits.
constexpr size_t kMaxLineBytes = 64 * 1024;
constexpr const char* kPendingText = "database migration is pending; wait for the agent to finish restarting";

// The eight settings in file order, with their defaults.
struct EnvKey {
  std::string_view key;
  std::string_view fallback;
};
constexpr std::array<EnvKey, 8> kEnvKeys = {{
    {"ENABLED", "false"},
    {"HOST", "localhost"},
    {"PORT", "5432"},
    {"NAME", "kelto"},
    {"USER", "kelto"},
    {"PASSWORD", ""},
    {"SSLMODE", "verify-full"},
    {"SCHEMA", "kelto"},
}};

std::string settingsInDir(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir + "/" + name;
}

// The text fields in kEnvKeys order after ENABLED.
std::array<std::string*, 7> textFields(DatabaseSettings& s) {
  return {&s.host, &s.port, &s.database, &s.username, &s.password, &s.sslMode, &s.schema};
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's strconv.Unquote for a double-quoted string: the whole text must be one such string.
std::optional<std::string> unquoteDouble(std::string_view in) {
  if (in.size() < 2 || in.front() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < in.size() && in[i] != '"') {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\n') return std::nullopt;
    if (c >= 0x80) {
      // Invalid bytes decode to U+FFFD one at a time, as Go's UnquoteChar does.
      DecodedRune r = decodeRune(in, i);
      appendRune(out, r.rune);
      i += r.size;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) return std::nullopt;
    const char e = in[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (in.size() - i < n) return std::nullopt;
        std::uint32_t v = 0;
        for (size_t j = 0; j < n; ++j) {
          int d = unhex(in[i + j]);
          if (d < 0) return std::nullopt;
          v = v << 4 | static_cast<std::uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          // A raw byte, which need not be UTF-8.
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          appendRune(out, static_cast<char32_t>(v));
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        if (in.size() - i < 2) return std::nullopt;
        for (size_t j = 0; j < 2; ++j) {
          const char d = in[i + j];
          if (d < '0' || d > '7') return std::nullopt;
          v = v << 3 | static_cast<std::uint32_t>(d - '0');
        }
        i += 2;
        if (v > 255) return std::nullopt;
        out.push_back(static_cast<char>(v));
        break;
      }
      default: return std::nullopt;
    }
  }
  // Exactly one closing quote, and nothing after it.
  if (i + 1 != in.size()) return std::nullopt;
  return out;
}

std::string_view trimSingleQuotes(std::string_view v) {
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return v;
}

// The name=value pairs of database.env text; later lines replace earlier ones.
Result<std::map<std::string, std::string, std::less<>>> parseEnvFile(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (raw.size() >= kMaxLineBytes) return fail("bufio.Scanner: token too long");
    std::string_view line = trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail("invalid database.env line");
    std::string_view name = trimSpace(line.substr(0, eq));
    std::string_view value = trimSpace(line.substr(eq + 1));
    std::string decoded;
    if (!value.empty() && value.front() == '"') {
      auto unq = unquoteDouble(value);
      if (!unq) return fail("invalid quoted database setting");
      decoded = std::move(*unq);
    } else {
      decoded = std::string(trimSingleQuotes(value));
    }
    values.insert_or_assign(std::string(name), std::move(decoded));
  }
  return values;
}

// Go's url.shouldEscape for the parts of the URL that dsn() writes.
enum class URLPart { UserPassword, Host, Path, QueryComponent };

bool shouldEscape(unsigned char c, URLPart part) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (part == URLPart::Host) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"': return false;
      default: break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~': return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case URLPart::Path: return c == '?';
        case URLPart::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case URLPart::QueryComponent: return true;
        case URLPart::Host: break;
      }
      break;
    default: break;
  }
  return true;
}

std::string urlEscape(std::string_view s, URLPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, part)) {
      out.push_back(ch);
    } else if (c == ' ' && part == URLPart::QueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The saves of the settings page, the command line and a migration must not interleave.
std::mutex& saveMutex() {
  static std::mutex m;
  return m;
}

struct OpenedSettings {
  std::mutex mu;
  std::optional<DatabaseSettings> settings;
};

OpenedSettings& opened() {
  static OpenedSettings* o = new OpenedSettings();  // never destroyed: read until process exit
  return *o;
}

}  // namespace

DatabaseSettings defaultDatabaseSettings() {
  DatabaseSettings s;
  auto fields = textFields(s);
  for (size_t i = 0; i < fields.size(); ++i) *fields[i] = std::string(kEnvKeys[i + 1].fallback);
  return s;
}

Status validateDatabaseSchema(std::string_view schema) {
  bool ok = !schema.empty() && schema.size() <= 48 && schema[0] >= 'a' && schema[0] <= 'z' &&
            !schema.starts_with("pg_") && schema != "public";
  for (char c : schema) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) ok = false;
  }
  if (!ok)
    return fail("use a dedicated schema: lowercase letters, digits and underscores (not public or pg_)");
  return {};
}

Status DatabaseSettings::validate() const {
  if (host.empty() || database.empty() || username.empty()) {
    return fail("host, database and username are required");
  }
  auto p = parseInt(port);
  if (!p || *p < 1 || *p > 65535) return fail("invalid database port");
  TRY(validateDatabaseSchema(schema));
  if (sslMode != "disable" && sslMode != "require" && sslMode != "verify-ca" && sslMode != "verify-full") {
    return fail("invalid TLS mode");
  }
  return {};
}

std::string DatabaseSettings::dsn() const {
  const std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  return "postgres://" + urlEscape(username, URLPart::UserPassword) + ":" +
         urlEscape(password, URLPart::UserPassword) + "@" + urlEscape(address, URLPart::Host) +
         urlEscape("/" + database, URLPart::Path) +
         "?connect_timeout=10&sslmode=" + urlEscape(sslMode, URLPart::QueryComponent);
}

nlohmann::ordered_json databaseSettingsToJSON(const DatabaseSettings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["host"] = s.host;
  j["port"] = s.port;
  j["database"] = s.database;
  j["username"] = s.username;
  if (!s.password.empty()) j["password"] = s.password;
  j["sslmode"] = s.sslMode;
  j["schema"] = s.schema;
  return j;
}

Status databaseSettingsFromJSON(const nlohmann::json& j, DatabaseSettings& s) {
  constexpr auto fold = KeyMatch::kFoldCase;
  TRY(readField(j, "enabled", s.enabled, fold));
  TRY(readField(j, "host", s.host, fold));
  TRY(readField(j, "port", s.port, fold));
  TRY(readField(j, "database", s.database, fold));
  TRY(readField(j, "username", s.username, fold));
  TRY(readField(j, "password", s.password, fold));
  TRY(readField(j, "sslmode", s.sslMode, fold));
  TRY(readField(j, "schema", s.schema, fold));
  return {};
}

std::string encodeDatabaseEnv(const DatabaseSettings& s) {
  std::string out(kEnvHeader);
  out += '\n';
  DatabaseSettings copy = s;
  auto fields = textFields(copy);
  for (size_t i = 0; i < kEnvKeys.size(); ++i) {
    const std::string value = i == 0 ? (s.enabled ? "true" : "false") : *fields[i - 1];
    out += fmt::format("{}{}={}\n", kEnvPrefix, kEnvKeys[i].key, quote(value));
  }
  return out;
}

Result<DatabaseSettings> loadDatabaseSettingsAt(const std::string& dir) {
  std::map<std::string, std::string, std::less<>> fileValues;
  if (auto text = readFile(settingsInDir(dir, kEnvFile)); text) {
    fileValues = TRY(parseEnvFile(*text));
  } else if (!isNotExist(text.error())) {
    return fail(text.error());
  }

  std::array<std::string, kEnvKeys.size()> values;
  for (size_t i = 0; i < kEnvKeys.size(); ++i) {
    const std::string name = std::string(kEnvPrefix) + std::string(kEnvKeys[i].key);
    // Present counts, even empty: an operator can blank a file value from the environment.
    if (const char* env = std::getenv(name.c_str())) {
      values[i] = env;
    } else if (auto it = fileValues.find(name); it != fileValues.end()) {
      values[i] = it->second;
    } else {
      values[i] = std::string(kEnvKeys[i].fallback);
    }
  }

  DatabaseSettings s;
  auto enabled = parseBool(values[0]);
  if (!enabled) return fail("KELTO_DATABASE_ENABLED must be true or false");
  s.enabled = *enabled;
  auto fields = textFields(s);
  for (size_t i = 0; i < fields.size(); ++i) *fields[i] = std::move(values[i + 1]);
  return s;
}

Status saveDatabaseSettings(const DatabaseSettings& s) {
  if (s.enabled) TRY(s.validate());
  std::lock_guard lock(saveMutex());
  const std::string dir = config()->dataDir;
  TRY(makeDirs(dir, 0700));

  // Flushed before the rename, so a crash never leaves database.env naming empty content; the
  // mode is set exactly, whatever the umask, since the file holds the password.
  const std::string tmp =
      TRY(writeTempFile(dir.empty() ? "." : dir, encodeDatabaseEnv(s), 0600, ".database-env-"));

  const std::string target = settingsInDir(dir, kEnvFile);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(
        Error(fmt::format("rename {} {}: {}", tmp, target, std::strerror(err))).withDetail(SysErrno{err}));
  }
  // The new file is in place; a failed folder flush only weakens durability across a crash.
  (void)syncDir(dir.empty() ? "." : dir);
  return {};
}

std::optional<DatabaseSettings> openedDatabaseSettings() {
  OpenedSettings& o = opened();
  std::lock_guard lock(o.mu);
  return o.settings;
}

Result<std::shared_ptr<Database>> openAgentDatabase() {
  if (databaseMigrationPending()) return fail(kPendingText);
  const std::string dir = config()->dataDir;
  const DatabaseSettings settings = TRY(loadDatabaseSettingsAt(dir));
  // Released by its destructor on every failure below; on success the pool owns it.
  FileLock fileLock = TRY(databaseFileLock(DBLockMode::Shared));
  // A migration queued between the first check and the lock must still win.
  if (databaseMigrationPending()) return fail(kPendingText);

  std::shared_ptr<Database> db;
  if (settings.enabled) {
    TRY(settings.validate());
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
    auto pg = openPostgresDatabase(ctx, settings.dsn(), settings.schema);
    if (!pg) {
      cancel();
      return fail(pg.error());
    }
    db = std::move(*pg);
    Status ready = checkPostgresOwnerAt(ctx, *db, dir);
    if (ready) ready = preparePostgresSchema(ctx, *db, settings.schema);
    cancel();
    if (!ready) {
      // The preparation error is the one to report.
      (void)db->close();
      return fail(ready.error());
    }
  } else {
    db = TRY(openSQLiteDatabase(settingsInDir(dir, "agent.db")));
  }

  // For SQLite this is the first moment the file is opened and its settings applied.
  if (Status ping = db->ping(Context::background()); !ping) {
    // The open failure is the one to report; the lock's fd closes with fileLock either way.
    (void)fileLock.unlock();
    (void)db->close();
    return fail(ping.error());
  }

  // The pool owns the shared lock from here: closing it unlocks and closes the lock file.
  auto held = std::make_shared<FileLock>(std::move(fileLock));
  db->connector().setCloseFunction([held]() -> Status {
    FileLock lock = std::move(*held);
    return lock.unlock();
  });

  OpenedSettings& o = opened();
  std::lock_guard lock(o.mu);
  o.settings = settings;
  return db;
}

}  // namespace kelto
