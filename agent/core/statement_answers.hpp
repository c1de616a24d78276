// What the watches of statement texts keep per text.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kelto {

// Lets a set or map keyed by std::string find a string_view without a copy.
struct StringViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Scan(sql), kept per thread: every statement of the process passes a watch, and a thread runs
// the same few texts over and over. Long texts (schema scripts, the odd generated statement) and
// texts past a full table are scanned every time.
template <auto Scan>
auto keptStatementAnswer(std::string_view sql) -> decltype(Scan(sql)) {
  using Answer = decltype(Scan(sql));
  constexpr std::size_t kKeptTexts = 256, kLongestKept = 2048;
  thread_local std::unordered_map<std::string, Answer, StringViewHash, std::equal_to<>> kept;
  if (sql.size() > kLongestKept) return Scan(sql);
  if (auto it = kept.find(sql); it != kept.end()) return it->second;
  Answer answer = Scan(sql);
  if (kept.size() < kKeptTexts) kept.emplace(sql, answer);
  return answer;
}

}  // namespace kelto
