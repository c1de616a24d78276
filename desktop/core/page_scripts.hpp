// Builds the scripts the browser actions evaluate in a tab: each is one self-invoking function
// whose value is a JSON text. The page side is page_scripts/*.js, built in as text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keltomac {

extern const std::string_view kPageActionsLibrary;
extern const std::string_view kHTMLSnapshotLibrary;

// A JSON literal for embedding; "null" when the value cannot be written.
std::string jsLiteral(const nlohmann::json& value);

namespace PageScripts {
std::string locate(const nlohmann::json& target, bool typing);
std::string click(const nlohmann::json& target);
std::string key(const std::string& name);
std::string scroll(long long dx, long long dy);
std::string type(const nlohmann::json& target, const std::string& text, bool submit, bool clear);
std::string read();
std::string text(long long max);
}  // namespace PageScripts

namespace HTMLSnapshot {
std::string script(const nlohmann::json& options);
}

}  // namespace keltomac
