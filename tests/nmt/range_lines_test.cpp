/*
 * Checks two ways of reading the address range lines of a memory report against each other: quick
 * readers, which may decline a line, and pattern readers, which are the reference. Random lines,
 * partly damaged, go through both, and any answer of a quick reader must equal that of the
 * pattern. Since agreement alone could hide a mistake common to both, a second test compares each
 * reader with values written out by hand.
 */
#include "vorlan/nmt/range_lines.h"

#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nmt::range_lines {
// Must live in the namespace of RangeLine, where gtest finds it by argument-dependent lookup.
// std::dec switches back before size_kb, which would otherwise print in hex.
void PrintTo(const RangeLine& r, std::ostream* os) {
    *os << std::hex << "{0x" << r.start << ", 0x" << r.end << std::dec << ", \"" << r.mem_type << "\", " << r.size_kb
        << ", \"" << r.category << "\"}";
}
}  // namespace nmt::range_lines

namespace {

using nmt::range_lines::RangeLine;

// Trailing blanks are removed before a line reaches the readers, so neither of them is tested on
// such blanks.
std::string rstrip(std::string s) {
    while (!s.empty() && std::string_view(" \t\n\r\v\f").find(s.back()) != std::string_view::npos) s.pop_back();
    return s;
}

// An entry listed twice is drawn twice as often. The reference points into the given vector;
// callers pass temporaries, so the result has to be used or copied within the same full
// expression.
template <class T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& from) {
    return from[rng() % from.size()];
}

std::string hex_digits(std::mt19937_64& rng) {
    static const std::string digits = "0123456789abcdefABCDEF";
    // 16 digits is the usual length and has the most weight; 17 and 20 go past what 64 bits hold,
    // as can a 0000 prefix, which adds length without adding value.
    size_t n = pick(rng, std::vector<size_t>{1, 8, 16, 16, 16, 17, 20});
    std::string out = rng() % 4 == 0 ? "0000" : "";
    // Two draws in three stay within the first 16 characters, the lower-case digits; the third may
    // also give upper case.
    for (size_t i = 0; i < n; ++i) out += digits[rng() % (rng() % 3 == 0 ? digits.size() : 16)];
    return out;
}

// Start and end are drawn independently, so the end is often below the start; the readers have to
// agree on those lines too.
std::string bounds(std::mt19937_64& rng) {
    const std::vector<std::string> seps = {"", " ", " ", "  ", "\t", " \t"};
    return "[0x" + hex_digits(rng) + pick(rng, seps) + "-" + pick(rng, seps) + "0x" + hex_digits(rng) + "]";
}

// Includes a number beyond 64 bits, leading zeros, no digits at all, and units other than KB.
std::string figure(std::mt19937_64& rng) {
    return pick(rng, std::vector<std::string>{"0", "4", "524288", "007", "99999999999999999999", ""}) +
           pick(rng, std::vector<std::string>{"KB", "KB", "KB", "kB", "K"});
}

// A few random bytes changed or dropped: near misses of the plain forms.
std::string mutate(std::mt19937_64& rng, std::string line) {
    const std::string odd = " \t\v-x]0[\xc3\xa9\xff";
    // k starts at -1, 0, 1 or 2, so half of the calls change nothing and the rest make one or two
    // edits.
    for (int k = static_cast<int>(rng() % 4) - 1; k > 0 && !line.empty(); --k) {
        size_t at = rng() % line.size();
        if (rng() % 2) line.erase(at, 1); else line[at] = odd[rng() % odd.size()];
    }
    return line;
}

// The quick readers answer only what the patterns answer, the same way, for plain lines and
// near misses alike; and they do take the plain forms, which is what they are for.
TEST(RangeLines, QuickReadersAnswerAsThePatterns) {
    std::mt19937_64 rng(11);
    const std::vector<std::string> gaps = {" ", " ", "  ", "\t", " \v"};
    const std::vector<std::string> types = {"reserved", "committed", "reserved and committed", "reserved  and committed",
                                            "reservedx"};
    // Many tails place the word from where it could be taken for the end of the line or for part
    // of the category name.
    const std::vector<std::string> tails = {"", " from", "  from", " for Code", " for Code from", " for Thread Stack  from",
                                            " for from", " for  from from", " for x fromfrom", " for Java Heap from ",
                                            " for \xc3\xa9 from", " for \xff", " fortune", " for", " for Code\tfrom", "x",
                                            " for a from b from", " for -", "  for  GC   from"};
    const std::vector<std::string> indents = {"\t", "        ", " \t", "", "\v"};
    // Per kind of line: how many lines each reader took. A disagreement ends the test.
    struct Tally {
        size_t quick = 0, pattern = 0;
        // A quick reader that declines is never a disagreement, but the pattern's answer is
        // counted either way. EXPECT_EQ prints the line; the returned bool lets the caller's
        // ASSERT stop after the first mismatch instead of repeating it for thousands of lines.
        bool agree(const std::string& line, std::optional<RangeLine> quick_answer, std::optional<RangeLine> pattern_answer) {
            pattern += pattern_answer.has_value();
            if (!quick_answer) return true;
            ++quick;
            EXPECT_EQ(quick_answer, pattern_answer) << line;
            return quick_answer == pattern_answer;
        }
    } regions, committeds;
    using namespace nmt::range_lines;
    for (int i = 0; i < 200000; ++i) {
        std::string region = bounds(rng) + pick(rng, gaps) + pick(rng, types) + pick(rng, gaps) + figure(rng) + pick(rng, tails);
        std::string committed = pick(rng, indents) + bounds(rng) + pick(rng, gaps) + "committed" + pick(rng, gaps) +
                                figure(rng) + pick(rng, tails);
        if (rng() % 3 == 0) region = mutate(rng, region);
        if (rng() % 3 == 0) committed = mutate(rng, committed);
        // Stripping comes after the damage, because an edit can leave a blank at the end.
        region = rstrip(region);
        committed = rstrip(committed);
        ASSERT_TRUE(regions.agree(region, quick_region(region), region_by_pattern(region)));
        ASSERT_TRUE(committeds.agree(committed, quick_committed(committed), committed_by_pattern(committed)));
    }
    // Many of the lines are not plain (tabs, odd blanks, broken bytes); still thousands are.
    for (const Tally& t : {regions, committeds}) {
        EXPECT_GT(t.quick, 2000u);
        // As quick answers have to match the pattern's, a higher pattern count means that some
        // lines were declined by the quick reader and read by the pattern.
        EXPECT_GT(t.pattern, t.quick);
    }
}

TEST(RangeLines, PlainFormsOfJdk17And25) {
    // An address longer than 16 digits keeps its low 64 bits: 0x10000000000000000 reads as 0,
    // while extra leading zeros change nothing. A closing from is dropped after a category, but in
    // "for from" it is the category itself.
    struct Case {
        std::string line;
        RangeLine want;
    } cases[] = {
        {"[0x00000000e0000000 - 0x0000000100000000] reserved 524288KB for Java Heap from",
         {0xe0000000, 0x100000000, "reserved", 524288, "Java Heap"}},
        {"[0x00007f0000000000 - 0x00007f0000100000] reserved and committed 1024KB for Thread Stack from",
         {0x7f0000000000, 0x7f0000100000, "reserved and committed", 1024, "Thread Stack"}},
        {"[0x00007F0000200000 - 0x00007F0000300000] reserved 1024KB", {0x7f0000200000, 0x7f0000300000, "reserved", 1024, ""}},
        {"[0x0000000000001000 - 0x0000000000002000] committed 4KB for Other", {0x1000, 0x2000, "committed", 4, "Other"}},
        {"[0x0000000000001000 - 0x0000000000002000] reserved 4KB for from", {0x1000, 0x2000, "reserved", 4, "from"}},
        // Every digit in both cases, at every place of an address; 17 and more digits.
        {"[0x0123456789ABCDEF - 0xfedcba9876543210] committed 1KB", {0x0123456789abcdef, 0xfedcba9876543210, "committed", 1, ""}},
        {"[0x89aBcDeF01234567 - 0x7654321FeDcBa98] reserved 2KB", {0x89abcdef01234567, 0x7654321fedcba98, "reserved", 2, ""}},
        {"[0x000a1 - 0x0000000000000000000B2] reserved 3KB", {0xa1, 0xb2, "reserved", 3, ""}},
        {"[0x10000000000000000 - 0xffffffffffffffff] reserved 3KB", {0, 0xffffffffffffffff, "reserved", 3, ""}},
    };
    for (const auto& c : cases) {
        // The readers return an optional, and an empty one differs from any value, so declining a
        // plain line fails here, unlike in the random test.
        EXPECT_EQ(nmt::range_lines::quick_region(c.line), c.want) << c.line;
        EXPECT_EQ(nmt::range_lines::region_by_pattern(c.line), c.want) << c.line;
    }
    // The size agrees with the bounds: 0xeab00000 - 0xe0000000 is 0xab00000 bytes, or 175104 KB.
    // Neither the kind of indent nor a closing from changes the answer.
    RangeLine sub{0xe0000000, 0xeab00000, "committed", 175104, ""};
    for (std::string line : {"\t[0x00000000e0000000 - 0x00000000eab00000] committed 175104KB from",
                             "        [0x00000000e0000000 - 0x00000000eab00000] committed 175104KB"}) {
        EXPECT_EQ(nmt::range_lines::quick_committed(line), sub) << line;
        EXPECT_EQ(nmt::range_lines::committed_by_pattern(line), sub) << line;
    }
}

}  // namespace
