/*
 * Pins down the regular expression features and the anchoring, group and error rules of Pattern.
 */
#include "common/pattern.h"

#include <gtest/gtest.h>

using common::Pattern;

TEST(Pattern, LazyQuantifiersLookBehindAndNamedGroups) {
    // The lazy digits grow from 1 to 1024, because only there can the unit and then the word
    // boundary follow.
    static const Pattern p(R"((?<=size=)(?P<num>\d+?)(?P<unit>[KMG]B)?\b)");
    auto m = p.search("total size=1024KB here");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str("num"), "1024");
    EXPECT_EQ(m->str("unit"), "KB");
    EXPECT_FALSE(p.search("size: 12"));
}

// search looks anywhere, match is tied to the start, and fullmatch must also reach the end.
TEST(Pattern, MatchFullmatchFindAllAndReplace) {
    Pattern p(R"(\d+)");
    EXPECT_FALSE(p.match("a1"));
    EXPECT_TRUE(p.match("12a"));
    EXPECT_FALSE(p.fullmatch("12a"));
    EXPECT_TRUE(p.fullmatch("12"));
    auto all = p.find_all("1 22 333");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].str(0), "333");
    EXPECT_EQ(p.replace_all("a1b22", "#"), "a#b#");
    Pattern opt("a(x)?b");
    auto m = opt.search("ab");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->has(1));
    EXPECT_EQ(m->str(1, "none"), "none");
}

TEST(Pattern, InvalidUtf8SubjectAndChineseText) {
    Pattern p("内存(\\d+)");
    EXPECT_EQ(p.search("总内存42")->str(1), "42");
    std::string bad = "GC(1) \xff\xfe pause";
    // Bytes that are not UTF-8 elsewhere in the subject must not stop a match.
    EXPECT_TRUE(Pattern(R"(GC\(\d+\))").search(bad));
    EXPECT_THROW(Pattern("(unclosed"), std::invalid_argument);
}
