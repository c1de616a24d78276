// Go flag package semantics: one or two dashes, "=value" or the next argument, booleans alone.
#include "base/flag_set.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"

namespace kelto {

const Error& errFlagHelp() {
  static const Error err("flag: help requested");
  return err;
}

void FlagSet::stringFlag(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), *target, target, nullptr});
}

void FlagSet::boolFlag(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), std::move(usage), *target ? "true" : "false", nullptr, target});
}

FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::usage() const {
  std::string out = usageText_ ? *usageText_ : "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->text != nullptr) line += " string";
    // A one-letter boolean keeps its description on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(f->usage, "\n", "\n    \t");
    if (f->text != nullptr && !f->defValue.empty()) line += " (default " + quote(f->defValue) + ")";
    if (f->boolean != nullptr && f->defValue != "false") line += " (default " + f->defValue + ")";
    out += line + "\n";
  }
  return out;
}

Status FlagSet::parse(const std::vector<std::string>& args, std::string& output) {
  auto failed = [&](std::string message) -> Status {
    output += message + "\n" + usage();
    return fail(std::move(message));
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failed("bad flag syntax: " + std::string(s));
    std::optional<std::string_view> value;
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    Flag* flag = find(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        output += usage();
        return fail(errFlagHelp());
      }
      return failed("flag provided but not defined: -" + std::string(name));
    }
    if (flag->boolean != nullptr) {
      std::optional<bool> b = value ? parseBool(*value) : true;
      if (!b)
        return failed("invalid boolean value " + quote(*value) + " for -" + flag->name + ": parse error");
      *flag->boolean = *b;
    } else {
      if (!value && i + 1 < args.size()) value = args[++i];
      if (!value) return failed("flag needs an argument: -" + flag->name);
      *flag->text = std::string(*value);
    }
    given_.insert(flag->name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace kelto
