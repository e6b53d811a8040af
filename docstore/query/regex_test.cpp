/*
 * Checks that the prefix shortcut in Regex::search gives the same answers as PCRE2. Each case asks
 * a pattern directly and again through engine_answer, whose added parenthesis is no plain
 * character and so keeps the shortcut off. One test crosses fixed lists of patterns, options and
 * subjects; the other draws random ones.
 */
#include "docstore/query/regex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace docstore::query {
namespace {

// Anchored patterns of plain characters and dots are answered without the engine; the answers
// must be the engine's own. The same pattern wrapped in a group ("^(?:...)") means the same and
// always goes to the engine.
bool engine_answer(const std::string& pattern, const std::string& options, const std::string& subject) {
  return Regex("^(?:" + pattern.substr(1) + ")", options).search(subject);
}

TEST(RegexTest, AnchoredPlainPatternsAnswerAsTheEngine) {
  // The patterns with a backslash, star, bar or non-ASCII letter are not eligible for the
  // shortcut, and neither is any pattern under i, m or s; they check that such cases are turned
  // away.
  const std::vector<std::string> patterns = {"^2025.03.27", "^2025-03-27", "^a",   "^...", "^user7", "^Open", "^a b",
                                             "^x.y",        "^ab\\.c",     "^a.*", "^a|b", "^é.",    "^A"};
  // Edge cases for the prefix test: a subject one byte short, line feeds where a dot stands, a
  // two-byte character that one dot must take whole, invalid UTF-8, and a null byte, which needs
  // the explicit length 3 to survive.
  const std::vector<std::string> subjects = {"2025-03-27 09:20:00",
                                             "2025.03.26 10:00:00",
                                             "2025.03.27",
                                             "2025.03.2",
                                             "",
                                             "a",
                                             "ab",
                                             "a\nb",
                                             "x\ny",
                                             "xzy",
                                             "x\xc3\xa9y",
                                             "\xc3\xa9z",
                                             "\xff\xfe",
                                             "user7",
                                             "user70",
                                             "Xuser7",
                                             "Open",
                                             "open",
                                             "a b",
                                             "ab.c",
                                             "abxc",
                                             std::string("a\0b", 3),
                                             "A",
                                             "a\r"};
  for (const auto& p : patterns)
    for (const std::string options : {"", "u", "i", "m", "s"})
      for (const auto& s : subjects)
        EXPECT_EQ(Regex(p, options).search(s), engine_answer(p, options, s)) << p << " /" << options << " on " << s;
}

TEST(RegexTest, AnchoredPlainPatternsRandomized) {
  // A fixed seed makes a failing case repeat on the next run.
  std::mt19937 rng(7);
  // The two bytes of one UTF-8 character are drawn separately, so both patterns and subjects can
  // be invalid UTF-8.
  const std::string alphabet = "ab.\n \xc3\xa9-:0";
  auto pick = [&](size_t n, bool dots) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      char c = alphabet[rng() % alphabet.size()];
      if (!dots && c == '.') c = 'a';
      s.push_back(c);
    }
    return s;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string p = "^" + pick(1 + rng() % 4, true);
    // A pattern may hold half of a two-byte character: the engine refuses to compile it.
    std::string s = pick(rng() % 7, false);
    try {
      Regex re(p, "");
      EXPECT_EQ(re.search(s), engine_answer(p, "", s)) << p << " on " << s;
    } catch (const std::exception&) {
      // A pattern refused as written must be refused in its wrapped form too.
      EXPECT_THROW(Regex("^(?:" + p.substr(1) + ")", ""), std::exception);
    }
  }
}

}  // namespace
}  // namespace docstore::query
