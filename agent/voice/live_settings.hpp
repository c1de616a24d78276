// Live voice settings: gemini-live.json with its checks, the sealed Google key, the settings route,
// and the provider connection with its setup acknowledgement and its texts safe to show.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

namespace ws {
class Conn;
}

inline constexpr std::string_view kGeminiLiveThinkingModel = "gemini-3.8-live-extended-thinking";
inline constexpr std::string_view kGeminiLivePlainModel = "gemini-3.8-live";
// The provider's own live host, the only host a direct endpoint may name.
inline constexpr std::string_view kGeminiLiveGoogleHost = "generativelanguage.googleapis.com";
inline constexpr std::string_view kGeminiLivePathEnd =
    "/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContent";
inline constexpr int kGeminiLiveMaxMinutes = 15;

struct GeminiLiveSettings {
  bool enabled = false;
  std::string provider{};  // "plimbo" or "google"
  std::string endpoint{};
  std::string model{};
  std::string voice{};
  std::string thinking{};  // "low", "medium" or "high"
  std::string language{};  // empty: detected by the provider
  bool googleSearch = false;
  std::string keyCipher{};  // the sealed Google key; provider "google" only
};

struct GeminiLiveLanguage {
  std::string_view code, name;
};
// The spoken languages offered, in the order the page lists them.
[[nodiscard]] std::span<const GeminiLiveLanguage> geminiLiveLanguages();
// The display name of a listed code.
[[nodiscard]] std::optional<std::string_view> geminiLiveLanguageName(std::string_view code);

// The model service's live proxy on its own host, and the provider's direct endpoint.
[[nodiscard]] std::string geminiLivePlimboEndpoint();
[[nodiscard]] std::string geminiLiveGoogleEndpoint();
// What a data folder without gemini-live.json holds.
[[nodiscard]] GeminiLiveSettings defaultGeminiLiveSettings();

// gemini-live.json of the data folder, read afresh, or the defaults without one. Errors "cannot
// read Gemini Live settings" (also for a settings or key file that is a symbolic link, and a key
// file others may read) and "invalid Gemini Live settings". For "plimbo" the endpoint is always
// the built-in one and a sealed key is dropped.
[[nodiscard]] Result<GeminiLiveSettings> loadGeminiLiveSettings();
// The first rule the settings break, with its text.
[[nodiscard]] Status validateGeminiLiveSettings(const GeminiLiveSettings& s);
// Base64 of nonce, ciphertext and tag under the key file (made on the first seal).
[[nodiscard]] Result<std::string> sealGeminiLiveKey(std::string_view key);
// The key the provider is dialled with: the main Plimbo key, or the opened sealed Google key.
[[nodiscard]] Result<std::string> openGeminiLiveKey(const GeminiLiveSettings& s);
// The settings as the page sees them: never the key or its sealed form.
[[nodiscard]] nlohmann::ordered_json geminiLiveView(const GeminiLiveSettings& s);

// An open provider socket (read limit 2 MiB), or the error to show through geminiLivePublicError.
[[nodiscard]] Result<std::unique_ptr<ws::Conn>> dialGeminiLive(const Context& ctx, GeminiLiveSettings s);
// Sends the setup message and waits for the provider's acknowledgement.
[[nodiscard]] Status waitGeminiLiveSetup(const Context& ctx, ws::Conn& conn, std::string_view setup);
// The error text with the key replaced, secrets masked, blanks collapsed, at most 1200 characters.
[[nodiscard]] std::string geminiLivePublicError(const GeminiLiveSettings& s, const Error& err);

// GET and POST /ui/api/gemini-live/settings.
void uiHandleGeminiLiveSettings(http::ResponseWriter& w, http::Request& r);

// Tests: the setup wait's read limit (15 s otherwise).
void setGeminiLiveSetupWaitForTesting(std::chrono::milliseconds wait);

}  // namespace kelto
