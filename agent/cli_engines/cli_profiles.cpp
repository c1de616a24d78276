// Sealed CLI account profiles: key, envelope, bounded reads, atomic writes, listing and slots.
#include "cli_engines/cli_profiles.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/aes_gcm.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

constexpr std::string_view kEnvelopeSuffix = ".credentials.enc";
constexpr std::string_view kTempPrefix = ".kelto-profile-";

std::mutex& profileKeyMutex() {
  static std::mutex mu;
  return mu;
}

std::string profilesDir() { return config()->dataDir + "/cli-profiles"; }

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> globSorted(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;  // glob sorts by name
}

Result<std::string> readStringMember(const nlohmann::json& obj, std::string_view key) {
  std::string out;
  TRY(readField(obj, key, out));
  return out;
}

Result<CLIProfileInfo> decodeInfo(const nlohmann::json& j) {
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(jsonKind(j)) + " into profile info");
  CLIProfileInfo info;
  info.id = TRY(readStringMember(j, "id"));
  info.engine = TRY(readStringMember(j, "engine"));
  info.name = TRY(readStringMember(j, "name"));
  info.created = TRY(readStringMember(j, "created"));
  return info;
}

struct Envelope {
  CLIProfileInfo info;
  std::string ciphertext;
};

Result<Envelope> decodeEnvelope(std::string_view text) {
  nlohmann::json j = TRY(parseJSON(text));
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(jsonKind(j)) + " into profile envelope");
  Envelope env;
  if (j.contains("info")) env.info = TRY(decodeInfo(j["info"]));
  env.ciphertext = TRY(readStringMember(j, "ciphertext"));
  return env;
}

// Home made absolute with links resolved; the unresolved absolute path when that fails.
std::string resolvedHome(const LocalCLISpec& spec) {
  std::string home = cliHome(spec);
  if (!home.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) home = std::string(cwd) + "/" + home;
  }
  char real[PATH_MAX];
  if (::realpath(home.c_str(), real) != nullptr) return real;
  return home;
}

std::string userHome() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

bool validKimiCredentialName(std::string_view file) {
  return !file.empty() && file.find('/') == std::string_view::npos && file.find('\\') == std::string_view::npos &&
         file != "." && file != ".." && file.ends_with(".json");
}

}  // namespace

nlohmann::ordered_json cliProfileInfoJSON(const CLIProfileInfo& info) {
  nlohmann::ordered_json j;
  j["id"] = info.id;
  j["engine"] = info.engine;
  j["name"] = info.name;
  j["created"] = info.created;
  return j;
}

std::string encodeCLIProfileData(const CLIProfileData& data) {
  nlohmann::ordered_json j;
  j["info"] = cliProfileInfoJSON(data.info);
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  for (const auto& [slot, bytes] : data.files) files[slot] = base64Encode(bytes);  // std::map: sorted
  j["files"] = std::move(files);
  if (!data.keychain.empty()) j["keychain"] = base64Encode(data.keychain);
  return marshalGoCompact(j);
}

Result<CLIProfileData> decodeCLIProfileData(std::string_view text) {
  nlohmann::json j = TRY(parseJSON(text));
  if (!j.is_object()) return fail("json: cannot unmarshal " + std::string(jsonKind(j)) + " into profile data");
  CLIProfileData data;
  if (j.contains("info")) data.info = TRY(decodeInfo(j["info"]));
  std::map<std::string, std::string> encoded;
  TRY(readField(j, "files", encoded));
  for (const auto& [slot, b64] : encoded) data.files[slot] = TRY(base64Decode(b64));
  std::string keychain = TRY(readStringMember(j, "keychain"));
  if (!keychain.empty()) data.keychain = TRY(base64Decode(keychain));
  return data;
}

std::string cliProfilePath(std::string_view id, std::string_view profileID) {
  return fmt::format("{}/{}/{}{}", profilesDir(), id, profileID, kEnvelopeSuffix);
}

std::string cliProfileKeyPath() { return profilesDir() + "/profiles.key"; }

Result<std::string> CLIProfileSealer::seal(std::string_view aad, std::string_view plain) const {
  return aes256GCMSeal(key_, aad, plain);
}

std::optional<std::string> CLIProfileSealer::open(std::string_view aad, std::string_view sealed) const {
  return aes256GCMOpen(key_, aad, sealed);
}

Result<CLIProfileSealer> cliProfileCipher(CLIKeyCreation creation) {
  std::lock_guard lk(profileKeyMutex());
  const std::string path = cliProfileKeyPath();
  auto key = cliReadBoundedFile(path, 32);
  if (!key && creation == CLIKeyCreation::kAllow && isNotExist(key.error())) {
    if (!globSorted(profilesDir() + "/*/*" + std::string(kEnvelopeSuffix)).empty()) {
      return fail("Profile encryption key is missing; restore profiles.key before changing accounts");
    }
    std::string fresh(32, '\0');
    randomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(fresh.data()), fresh.size()));
    Status made = makeDirs(profilesDir(), 0700);
    // Exclusive: a key another process made meanwhile is never overwritten.
    if (made) made = writeFileExclusive(path, fresh, 0600);
    if (!made) return fail(Error::wrap("Profile encryption key unavailable", made.error()));
    key = std::move(fresh);
  }
  if (!key) return fail(Error::wrap("Profile encryption key unavailable", key.error()));
  if (key->size() != 32) return fail("Invalid profile encryption key");
  std::array<std::uint8_t, 32> bytes{};
  std::copy(key->begin(), key->end(), reinterpret_cast<char*>(bytes.data()));
  return CLIProfileSealer(bytes);
}

std::string cliProfileAAD(const CLIProfileInfo& info) { return marshalGoCompact(cliProfileInfoJSON(info)); }

Status cliAtomicWrite(const std::string& path, std::string_view data) {
  const std::string dir = dirOf(path);
  TRY(makeDirs(dir, 0700));
  std::string tmp = TRY(writeTempFile(dir, data, 0600, kTempPrefix));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(osError("rename", path, err));
  }
  // The new content is in place; a folder that cannot be flushed loses nothing but durability.
  (void)syncDir(dir);
  return {};
}

Result<std::string> cliReadBoundedFile(const std::string& path, std::size_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(osError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return failf("Credential path is not a regular file: {}", path);
  if (static_cast<std::uint64_t>(st.st_size) > limit) return failf("Credential file is too large: {}", path);
  // O_NOFOLLOW and O_NONBLOCK: a file swapped for a link or a FIFO after the lstat is not followed
  // and never blocks the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fail(osError("open", path, errno));
  std::string out;
  out.resize(std::min<std::size_t>(limit + 1, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > limit) break;
      out.resize(std::min(limit + 1, out.size() * 2 + 64));
    }
    ssize_t r = ::read(fd, out.data() + have, out.size() - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(osError("read", path, err));
    }
    if (r == 0) break;
    have += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (have > limit) return fail("Credential file grew beyond its limit");
  out.resize(have);
  return out;
}

Result<std::string> cliSaveProfile(const LocalCLISpec& spec, std::string_view name, CLIProfileData data) {
  data.info = {uuidV4(), spec.ID, std::string(name), formatRFC3339(std::chrono::system_clock::now())};
  const std::string plain = encodeCLIProfileData(data);
  if (plain.size() > kCLIProfileDataLimit) return fail("Profile exceeds the 8 MiB limit");
  CLIProfileSealer sealer = TRY(cliProfileCipher(CLIKeyCreation::kAllow));
  std::string sealed = TRY(sealer.seal(cliProfileAAD(data.info), plain));
  nlohmann::ordered_json env;
  env["info"] = cliProfileInfoJSON(data.info);
  env["ciphertext"] = base64Encode(sealed);
  TRY(cliAtomicWrite(cliProfilePath(spec.ID, data.info.id), marshalGoCompact(env)));
  TRY(cliReadProfile(spec.ID, data.info.id));
  return data.info.id;
}

Result<CLIProfileData> cliReadProfile(std::string_view id, std::string_view profileID) {
  if (findLocalCLISpec(id) == nullptr) return fail("Unknown engine");
  if (!parseUUID(profileID)) return fail("Invalid profile ID");
  std::string text = TRY(cliReadBoundedFile(cliProfilePath(id, profileID), kCLIProfileFileLimit));
  Envelope env = TRY(decodeEnvelope(text));
  if (env.info.id != profileID || env.info.engine != id) return fail("Profile identity does not match");
  CLIProfileSealer sealer = TRY(cliProfileCipher(CLIKeyCreation::kRefuse));
  std::string sealed = TRY(base64Decode(env.ciphertext));
  if (sealed.size() < kGCMNonceSize) return fail("Invalid encrypted profile");
  auto plain = sealer.open(cliProfileAAD(env.info), sealed);
  if (!plain) return fail("Profile could not be authenticated; nothing was changed");
  CLIProfileData data = TRY(decodeCLIProfileData(*plain));
  if (!(data.info == env.info)) return fail("Profile metadata mismatch");
  return data;
}

CLIProfileListing cliListProfiles(std::string_view id) {
  CLIProfileListing out;
  const auto files = globSorted(fmt::format("{}/{}/*{}", profilesDir(), id, kEnvelopeSuffix));
  for (const std::string& file : files) {
    if (out.profiles.size() == kCLIProfileListLimit) {
      out.warning = "Only the first 200 profiles are displayed";
      return out;
    }
    std::string name = baseName(file);
    name.resize(name.size() - kEnvelopeSuffix.size());
    auto data = cliReadProfile(id, name);
    if (!data) {
      out.warning = "An archived profile cannot be read: " + data.error().text();
      return out;
    }
    out.profiles.push_back(std::move(data->info));
  }
  // RFC 3339 in UTC to the second sorts as text.
  std::stable_sort(out.profiles.begin(), out.profiles.end(),
                   [](const CLIProfileInfo& a, const CLIProfileInfo& b) { return a.created > b.created; });
  return out;
}

Status cliDeleteProfile(std::string_view id, std::string_view profileID) {
  if (auto marker = readCLISmallFile(cliPendingPath(id)); marker && *marker == profileID) {
    return fail("This archive is needed to recover an interrupted account switch; restore it before deleting it");
  }
  TRY(cliReadProfile(id, profileID));
  const std::string path = cliProfilePath(id, profileID);
  if (::unlink(path.c_str()) != 0) return fail(osError("remove", path, errno));
  return {};
}

Result<CLISlotMap> cliProfileSlots(const LocalCLISpec& spec) {
  const std::string home = resolvedHome(spec);
  CLISlotMap slots;
  if (spec.ID == "claude-code") {
    slots["auth"] = home + "/.credentials.json";
    slots["settings"] = home + "/settings.json";
    const char* dir = std::getenv("CLAUDE_CONFIG_DIR");
    slots["account"] = dir != nullptr && *dir != '\0' ? home + ".json" : userHome() + "/.claude.json";
  } else if (spec.ID == "codex-cli") {
    slots["auth"] = home + "/auth.json";
    slots["config"] = home + "/config.toml";
  } else if (spec.ID == "gemini-cli") {
    slots["auth"] = home + "/oauth_creds.json";
    slots["accounts"] = home + "/google_accounts.json";
    slots["settings"] = home + "/settings.json";
  } else if (spec.ID == "kimi-cli") {
    slots["config"] = home + "/config.toml";
    const std::string creds = home + "/credentials";
    struct stat st;
    if (::lstat(creds.c_str(), &st) != 0) {
      if (errno == ENOENT) return slots;
      return fail(osError("lstat", creds, errno));
    }
    if (!S_ISDIR(st.st_mode)) return fail("Kimi credentials directory must be a real directory");
    DIR* d = ::opendir(creds.c_str());
    if (d == nullptr) return fail(osError("open", creds, errno));
    std::vector<std::string> names;
    bool unsupported = false;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat est;
      if (::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(est.st_mode) && name == "mcp") continue;
      if (S_ISDIR(est.st_mode) || S_ISLNK(est.st_mode)) {
        unsupported = true;
        break;
      }
      if (name.ends_with(".json")) names.push_back(name);
    }
    ::closedir(d);
    if (unsupported) return fail("Unsupported entry in Kimi credentials");
    for (const std::string& name : names) slots["credential/" + name] = creds + "/" + name;
  }
  return slots;
}

Result<std::string> cliSlotPath(const LocalCLISpec& spec, const CLISlotMap& slots, std::string_view name) {
  if (auto it = slots.find(std::string(name)); it != slots.end()) return it->second;
  if (spec.ID == "kimi-cli" && name.starts_with("credential/")) {
    std::string_view file = name.substr(std::string_view("credential/").size());
    if (validKimiCredentialName(file)) return cliHome(spec) + "/credentials/" + std::string(file);
  }
  return failf("Unrecognized profile file {}", quote(name));
}

}  // namespace kelto
