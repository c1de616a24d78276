// Command-line flags parsed the way Go's flag package does, messages and usage included, so
// scripts written against the command lines see the same texts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

// What parse returns for "-h", "-help" and "--help" when no such flag is defined.
const Error& errFlagHelp();

class FlagSet {
 public:
  // name appears in the usage header: "Usage of <name>:".
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The target's value when defining it is the default shown in the usage. Targets must outlive
  // the set.
  void stringFlag(std::string name, std::string* target, std::string usage);
  void boolFlag(std::string name, bool* target, std::string usage);

  // Sets the flags from args up to the first argument that is not a flag (a "--" is taken and
  // ends them too). On failure output receives what Go writes to the set's output: the message
  // line (none for a help request) and the usage.
  [[nodiscard]] Status parse(const std::vector<std::string>& args, std::string& output);

  // The arguments after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // Whether the flag was given on the command line (its value may still equal the default).
  bool given(std::string_view name) const { return given_.contains(name); }
  // "Usage of <name>:" (or the text given to setUsage) and every flag in name order with its
  // description and non-empty default.
  std::string usage() const;
  // Text written before the flag list in place of "Usage of <name>:\n" (Go's custom fs.Usage that
  // prints its own lines, then fs.PrintDefaults()).
  void setUsage(std::string text) { usageText_ = std::move(text); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defValue;
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };
  Flag* find(std::string_view name);

  std::string name_;
  std::optional<std::string> usageText_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::set<std::string, std::less<>> given_;
};

}  // namespace kelto
