// The Kimi models of the user's config.toml, with their context sizes, behind a digest cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct KimiDiscoveredModel {
  std::string alias;
  std::int64_t contextSize = 0;  // 0 when unknown
  bool operator==(const KimiDiscoveredModel&) const = default;
};

struct KimiModelCatalog {
  std::vector<KimiDiscoveredModel> models;  // by alias, in byte order
  std::int64_t defaultContext = 0;
  bool valid = false;
};

// The "kimi-code/<alias>" models of a Kimi provider; not valid when the text is no TOML.
[[nodiscard]] KimiModelCatalog parseKimiModelCatalog(std::string_view text);
// The catalog of config.toml in the Kimi configuration folder, parsed again only when its path or
// content digest changed; not valid when the file is missing, unreadable or over 1 MiB.
[[nodiscard]] KimiModelCatalog kimiCLICatalog();
// "kimi-cli", then the catalog's aliases, or the fixed choices when the catalog is not valid.
[[nodiscard]] std::vector<std::string> kimiCLIModelChoices();
// "kimi-cli" gives the default model's size; an alias its own; 0 when unknown.
[[nodiscard]] std::int64_t kimiCLIContextSize(std::string_view model);

}  // namespace kelto
