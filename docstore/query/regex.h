#pragma once
// A compiled PCRE2 pattern (JIT when available) with MongoDB's options i m s x u. Internal.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace docstore::query {

class Regex {
 public:
  // Throws Error 51091 for an invalid pattern, 51108 for an unknown option.
  Regex(const std::string& pattern, const std::string& options);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  // The same pattern compiled once for every filter that names it (filters repeat: an engine
  // pass sends the same $regex many times a second). Throws as the constructor does.
  static std::shared_ptr<Regex> shared(const std::string& pattern, const std::string& options);
  // Unanchored search.
  bool search(std::string_view subject) const;
  // First match at or after `start`: offsets of the whole match and captures
  // (-1 for an unset capture). Empty: no match.
  std::vector<std::pair<long, long>> find(std::string_view subject, size_t start = 0) const;
  const std::string& pattern() const { return pattern_; }
  const std::string& options() const { return options_; }

 private:
  // An anchored pattern of plain characters and dots ("^2025.03.27"), tested without the regex
  // engine on ASCII subjects; empty for any other pattern. Each entry: the byte, or '\0' for a
  // dot (any character but a line feed).
  bool simple_ = false;
  std::string simple_prefix_;
  std::string pattern_, options_;
  void* code_ = nullptr;  // pcre2_code*
};

}  // namespace docstore::query
