// Sealed account profiles of the coding CLIs: the profile key, the envelope, bounded reads, atomic
// writes, the listing and the slot files each CLI keeps its login in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "cli_engines/cli_table.hpp"

namespace kelto {

inline constexpr std::size_t kCLIProfileFileLimit = 16u << 20;  // one envelope on disk
inline constexpr std::size_t kCLIProfileDataLimit = 8u << 20;   // sealed plaintext; one slot file
inline constexpr std::size_t kCLIProfileListLimit = 200;

struct CLIProfileInfo {
  std::string id;
  std::string engine;
  std::string name;
  std::string created;  // RFC 3339, UTC, to the second

  bool operator==(const CLIProfileInfo&) const = default;
};

// A profile's sealed content; also a captured live state (then info is empty).
struct CLIProfileData {
  CLIProfileInfo info;
  std::map<std::string, std::string> files;  // slot name -> exact bytes
  std::string keychain;                      // login-keychain secret bytes; empty when none
};

[[nodiscard]] nlohmann::ordered_json cliProfileInfoJSON(const CLIProfileInfo& info);
// The deterministic encoding: fields in order, slots sorted, no spaces, <>& U+2028 U+2029 escaped,
// so two equal captures give the same bytes.
[[nodiscard]] std::string encodeCLIProfileData(const CLIProfileData& data);
[[nodiscard]] Result<CLIProfileData> decodeCLIProfileData(std::string_view text);

// <data>/cli-profiles/<id>/<profile id>.credentials.enc
[[nodiscard]] std::string cliProfilePath(std::string_view id, std::string_view profileID);
// <data>/cli-profiles/profiles.key
[[nodiscard]] std::string cliProfileKeyPath();

// The AES-256-GCM sealer of the profile key, read again at every cliProfileCipher call.
class CLIProfileSealer {
 public:
  explicit CLIProfileSealer(const std::array<std::uint8_t, 32>& key) : key_(key) {}
  // Nonce followed by ciphertext and tag.
  [[nodiscard]] Result<std::string> seal(std::string_view aad, std::string_view plain) const;
  [[nodiscard]] std::optional<std::string> open(std::string_view aad, std::string_view sealed) const;

 private:
  std::array<std::uint8_t, 32> key_;
};

enum class CLIKeyCreation { kRefuse, kAllow };
// A missing key is created only when allowed and no sealed profile exists yet: a lost key is never
// silently replaced, since the profiles under it would become unreadable for good.
[[nodiscard]] Result<CLIProfileSealer> cliProfileCipher(CLIKeyCreation creation);
// The compact info JSON, bound to the ciphertext so an edited or moved envelope fails to open.
[[nodiscard]] std::string cliProfileAAD(const CLIProfileInfo& info);

// Temporary file ".kelto-profile-<n>" in the target's folder, mode 0600, flushed, renamed over path.
[[nodiscard]] Status cliAtomicWrite(const std::string& path, std::string_view data);
// A regular file (never followed through a link) of at most limit bytes. A missing file fails with
// the lstat error as it is, so callers can tell it with isNotExist.
[[nodiscard]] Result<std::string> cliReadBoundedFile(const std::string& path, std::size_t limit);

// Seals data under a new id with the CLI's id and the given name, writes it and reads it back; the new id.
[[nodiscard]] Result<std::string> cliSaveProfile(const LocalCLISpec& spec, std::string_view name,
                                                 CLIProfileData data);
// Opens and checks one profile; nothing of a failing profile is ever used.
[[nodiscard]] Result<CLIProfileData> cliReadProfile(std::string_view id, std::string_view profileID);

struct CLIProfileListing {
  std::vector<CLIProfileInfo> profiles;  // newest first, or file-name order when cut short
  std::string warning;                   // empty when every profile was read
};
[[nodiscard]] CLIProfileListing cliListProfiles(std::string_view id);
// Refuses the archive an interrupted switch needs; authenticates before removing.
[[nodiscard]] Status cliDeleteProfile(std::string_view id, std::string_view profileID);

using CLISlotMap = std::map<std::string, std::string>;  // slot name -> file path
[[nodiscard]] Result<CLISlotMap> cliProfileSlots(const LocalCLISpec& spec);
// A slot's path, also for a Kimi credential file that does not exist yet; refuses every name that
// could leave the credentials folder.
[[nodiscard]] Result<std::string> cliSlotPath(const LocalCLISpec& spec, const CLISlotMap& slots,
                                              std::string_view name);

}  // namespace kelto
