#include "tools/wp_tools.hpp"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace kelto {

namespace {

constexpr std::size_t kDBQueryLimit = 5000;

std::string wpToolsTextMember(const nlohmann::json& input, std::string_view key) {
  std::string out;
  if (!readField(input, key, out, KeyMatch::kFoldCase)) return {};
  return out;
}

// The client reads any argument that begins with "--" as one of its options, wherever it stands,
// and its global ones run code (--exec, --require): a value must never become one.
std::optional<std::string> refuseOptionLike(
    std::initializer_list<std::pair<std::string_view, const std::string&>> values) {
  for (const auto& [key, value] : values) {
    if (value.starts_with("--")) return fmt::format("Error: {} must not begin with \"--\"", key);
  }
  return std::nullopt;
}

std::string failureText(const WPCLIRun& run) {
  if (errorIs(*run.error, errWPNotFound())) return "Error: wp-cli not found";
  // A run that ended without a word (killed, never started) still says why.
  return "Error: " + (run.output.empty() ? run.error->text() : run.output);
}

std::string asIs(std::string output) { return output; }

std::string cutQueryOutput(std::string output) {
  if (output.size() <= kDBQueryLimit) return output;
  output.resize(kDBQueryLimit);
  return output + "\n... (truncated)";
}

}  // namespace

const Error& errWPNotFound() {
  static const Error err("wp-cli not found");
  return err;
}

std::optional<std::string> findWPClient(std::span<const std::string_view> fallbacks) {
  if (auto onPath = lookPath("wp")) return onPath;
  for (std::string_view path : fallbacks) {
    if (auto found = lookPath(path)) return found;
  }
  return std::nullopt;
}

WPCLIRun wpCLI(const Context& ctx, std::vector<std::string> args) {
  std::optional<std::string> client = findWPClient();
  if (!client) return {{}, errWPNotFound()};

  CommandOptions co;
  co.process.argv.reserve(args.size() + 2);
  co.process.argv.push_back(std::move(*client));
  for (std::string& a : args) co.process.argv.push_back(std::move(a));
  co.process.argv.emplace_back("--allow-root");
  co.combinedOutput = true;

  auto ran = runCommand(ctx, std::move(co));
  if (!ran) return {{}, std::move(ran.error())};
  return {std::string(trimSpace(ran->combined)), exitError(ran->status)};
}

std::string executeWPTool(const Context& ctx, std::string_view name, const nlohmann::json& input) {
  auto text = [&](std::string_view key) { return wpToolsTextMember(input, key); };
  auto run = [&](std::vector<std::string> args, std::string (*shape)(std::string)) {
    WPCLIRun r = wpCLI(ctx, std::move(args));
    return r.error ? failureText(r) : shape(std::move(r.output));
  };

  if (name == "wp_info") {
    // Either half may fail (no site here, an old client); the other still helps.
    WPCLIRun core = wpCLI(ctx, {"core", "version"});
    WPCLIRun cli = wpCLI(ctx, {"cli", "info"});
    return "WordPress: " + core.output + "\n" + cli.output;
  }
  if (name == "wp_user_list") return run({"user", "list", "--format=table"}, asIs);
  if (name == "wp_theme_list") return run({"theme", "list", "--format=table"}, asIs);
  if (name == "wp_plugin_list") return run({"plugin", "list", "--format=table"}, asIs);
  if (name == "wp_cache_flush") return run({"cache", "flush"}, asIs);

  if (name == "wp_db_query") {
    const std::string query = text("query");
    if (query.empty()) return "Error: SQL query required";
    if (auto refused = refuseOptionLike({{"query", query}})) return *refused;
    return run({"db", "query", query}, cutQueryOutput);
  }
  if (name == "wp_post_list") {
    std::string type = text("post_type"), count = text("count");
    if (type.empty()) type = "post";
    if (count.empty()) count = "10";
    return run({"post", "list", "--post_type=" + type, "--posts_per_page=" + count, "--format=table"}, asIs);
  }
  if (name == "wp_post_create") {
    const std::string title = text("title"), content = text("content");
    std::string status = text("status");
    if (title.empty()) return "Error: title required";
    if (status.empty()) status = "publish";
    std::vector<std::string> args = {"post", "create", "--post_status=" + status, "--post_title=" + title,
                                     "--porcelain"};
    if (!content.empty()) args.push_back("--post_content=" + content);
    return run(std::move(args), [](std::string id) { return "Post created (ID: " + id + ")"; });
  }
  if (name == "wp_option_get" || name == "wp_option_update") {
    const std::string option = text("name");
    if (option.empty()) return "Error: option name required";
    if (auto refused = refuseOptionLike({{"name", option}})) return *refused;
    if (name == "wp_option_get") return run({"option", "get", option}, asIs);
    const std::string value = text("value");
    if (auto refused = refuseOptionLike({{"value", value}})) return *refused;
    return run({"option", "update", option, value}, asIs);
  }
  if (name == "wp_plugin_install" || name == "wp_plugin_activate" || name == "wp_plugin_deactivate") {
    const std::string plugin = text("name");
    if (plugin.empty()) return "Error: plugin name required";
    if (auto refused = refuseOptionLike({{"name", plugin}})) return *refused;
    if (name == "wp_plugin_install") return run({"plugin", "install", plugin, "--activate"}, asIs);
    return run({"plugin", std::string(name.substr(std::string_view("wp_plugin_").size())), plugin}, asIs);
  }
  if (name == "wp_search_replace") {
    const std::string from = text("old"), to = text("new");
    if (from.empty() || to.empty()) return "Error: old and new values required";
    if (auto refused = refuseOptionLike({{"old", from}, {"new", to}})) return *refused;
    // Never a real replacement: the model is told how one would be made.
    return run({"search-replace", from, to, "--dry-run"}, [](std::string out) {
      return "DRY RUN:\n" + out + "\nTo apply, confirm and run without --dry-run";
    });
  }
  return "Unknown WP tool: " + std::string(name);
}

}  // namespace kelto
