// Compiles patterns with PCRE2 and runs searches on them. The constructor also turns a caret
// followed by only plain characters and dots into a byte prefix; search tries that prefix on ASCII
// subjects and otherwise runs the engine, while find always runs it. A mutex-guarded cache hands
// out one compiled object per pattern and options. The width macro has to come before pcre2.h,
// which picks its function names by it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "docstore/query/regex.h"

#include <pcre2.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "docstore/query/error.h"

namespace docstore::query {

namespace {
// Match data is per thread: a compiled pattern is shared by every thread evaluating a filter.
pcre2_match_data* thread_match_data() {
  // Ties the match data to the thread's lifetime: made on the thread's first engine search, freed
  // when the thread ends.
  struct Holder {
    pcre2_match_data* md = pcre2_match_data_create(32, nullptr);
    ~Holder() { pcre2_match_data_free(md); }
  };
  thread_local Holder h;
  return h.md;
}

// A dot matches any character but a line feed only when line feeds alone end lines.
bool newline_is_lf() {
  static const bool lf = [] {
    uint32_t nl = 0;
    return pcre2_config(PCRE2_CONFIG_NEWLINE, &nl) >= 0 && nl == PCRE2_NEWLINE_LF;
  }();
  return lf;
}

// Characters that stand for themselves in a pattern without options.
bool plain_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '_' || c == ':' || c == '/' || c == ',' || c == '@' || c == '#' || c == '%' || c == '=' || c == '\'' ||
         c == '"' || c == ';' || c == '<' || c == '>' || c == '!' || c == '~' || c == '&';
}
}  // namespace

Regex::Regex(const std::string& pattern, const std::string& options) : pattern_(pattern), options_(options) {
  uint32_t flags = PCRE2_UTF;
  for (char c : options) {
    switch (c) {
      case 'i':
        flags |= PCRE2_CASELESS;
        break;
      case 'm':
        flags |= PCRE2_MULTILINE;
        break;
      case 's':
        flags |= PCRE2_DOTALL;
        break;
      case 'x':
        flags |= PCRE2_EXTENDED;
        break;
      case 'u':
        // Accepted without a flag, as UTF mode is already on for every pattern.
        break;
      default:
        throw Error(51108, std::string("invalid flag in regex options: ") + c);
    }
  }
  if (pattern.find('\0') != std::string::npos)
    throw Error(51091, "Regular expression cannot contain an embedded null byte");
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &off, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw Error(51091, "Regular expression is invalid: " + std::string(reinterpret_cast<char*>(buf)));
  }
  // The result can be ignored: without JIT code pcre2_match falls back to the interpreter.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
  // Filters on dates kept as text ("^2025.03.27") are the common case: tested as a prefix.
  bool opts_plain = options.find_first_not_of('u') == std::string::npos;
  // Other options rule the prefix out: i ignores case, m lets the caret match after a line feed, s
  // lets a dot take one, x skips blanks in the pattern.
  if (opts_plain && pattern.size() > 1 && pattern[0] == '^' && newline_is_lf()) {
    simple_ = true;
    // "^2025.03.27" gives ten entries with '\0' at the two dots, so "2025-03-27 09:20:00" passes.
    // "^a.*" stops at the star and is left to the engine.
    for (size_t i = 1; i < pattern.size() && simple_; ++i) {
      if (pattern[i] == '.') simple_prefix_.push_back('\0');
      else if (plain_char(pattern[i])) simple_prefix_.push_back(pattern[i]);
      else simple_ = false;
    }
    if (!simple_) simple_prefix_.clear();
  }
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::shared_ptr<Regex> Regex::shared(const std::string& pattern, const std::string& options) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<Regex>> cache;  // guarded by mu
  constexpr size_t kMax = 512;
  // The length in front keeps options and pattern apart: option i with pattern a gives "1:ia", no
  // options with pattern ia gives "0:ia".
  std::string key = std::to_string(options.size()) + ':' + options + pattern;
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto re = std::make_shared<Regex>(pattern, options);  // compiled outside the lock
  // Two threads may have compiled the same pattern meanwhile; emplace keeps the first and the
  // other caller uses its own equal copy. Clearing a full cache is harmless to holders, whose
  // shared_ptr keeps their object alive.
  std::lock_guard lk(mu);
  if (cache.size() >= kMax) cache.clear();
  cache.emplace(std::move(key), re);
  return re;
}

bool Regex::search(std::string_view subject) const {
  if (simple_) {
    // Only ASCII subjects: the engine also refuses invalid UTF-8 and a dot takes a whole
    // multi-byte character, so any other subject goes to it.
    bool ascii = true;
    for (char c : subject) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
      if (subject.size() < simple_prefix_.size()) return false;
      for (size_t i = 0; i < simple_prefix_.size(); ++i) {
        char p = simple_prefix_[i];
        if (p == '\0' ? subject[i] == '\n' : subject[i] != p) return false;
      }
      return true;
    }
  }
  int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       0, thread_match_data(), nullptr);
  // Zero also means a match, one with more groups than the 32 pairs can hold. Negative covers both
  // no match and errors such as invalid UTF-8.
  return rc >= 0;
}

std::vector<std::pair<long, long>> Regex::find(std::string_view subject, size_t start) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // Sized from the pattern, so every capture has a pair. For "(a)|(b)" on "b" the result is (0,1),
  // (-1,-1), (0,1), in byte offsets.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  std::vector<std::pair<long, long>> out;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md, nullptr);
  if (rc >= 0) {
    uint32_t n = pcre2_get_ovector_count(md);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    for (uint32_t i = 0; i < n; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) out.emplace_back(-1, -1);
      else out.emplace_back(static_cast<long>(ov[2 * i]), static_cast<long>(ov[2 * i + 1]));
    }
  }
  pcre2_match_data_free(md);
  return out;
}

}  // namespace docstore::query
