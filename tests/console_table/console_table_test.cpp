/*
 * Checks how text is laid out for a terminal: the width of a string in columns, padding to a
 * width, sizes written with units, and the tables, titles and wrapped paragraphs that depend on
 * them. Width is what ties these together, because a wide East Asian character takes two columns,
 * so neither the byte count nor the character count of a line tells whether it lines up. The
 * printing functions are judged by the string they return, mostly compared whole, so a single
 * blank more or less fails a test.
 */
#include "common/console_table.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace common;

namespace {

// getline drops the line feeds, and the one that ends the text adds no empty entry, so a table
// with two rows gives six lines: three borders, the header and the rows.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

TEST(DisplayWidth, EastAsianWideAndFullWidthCountTwo) {
    struct Case {
        const char* text;
        // Terminal columns, not bytes or characters: 内存ab is 2 + 2 + 1 + 1 = 6, although it has
        // four characters and eight bytes in UTF-8.
        int width;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"内存ab", 6},
        {"Glibc驻留内存（估算）", 5 + 8 + 8},  // full-width parentheses are F
        {"ＡＢ", 4},                          // full-width Latin
        {"ｱｲ", 2},                            // half-width katakana
        {"±×", 2},                            // ambiguous
        {"e\u0301", 2},                        // combining mark counts one
        {"\t\x01", 2},                         // controls count one
        {"\u302A", 2},                         // combining mark whose width property is W
        {"\u3000", 2},                         // ideographic space
        {"\xff", 1},                           // invalid UTF-8 becomes one replacement character
    };
    for (const auto& c : cases) EXPECT_EQ(get_display_width(c.text), c.width) << c.text;
}

TEST(DisplayWidth, LjustPadsByColumnsAndNeverCuts) {
    // The text is 6 columns wide, so a width of 10 adds four blanks. Padding by bytes would add
    // only two, since the text has eight.
    EXPECT_EQ(do_ljust("内存ab", 10), "内存ab    ");
    EXPECT_EQ(do_ljust("内存ab", 6), "内存ab");
    EXPECT_EQ(do_ljust("内存ab", 3), "内存ab");
    EXPECT_EQ(to_unicode("内a"), U"内a");
}

TEST(FormatUnit, NumberForms) {
    struct Case {
        // An empty value is formatted as zero.
        std::optional<int64_t> value;
        // is_bytes says that the value counts bytes and not KB. simple keeps only the larger unit
        // once there is one: 10241 KB is "10241 KB (10.0 MB)" in full and "10.0 MB" when simple.
        bool simple, is_bytes;
        const char* expected;
    } cases[] = {
        {0, false, false, "0 KB"},
        {std::nullopt, false, false, "0 KB"},
        {512, false, false, "512 KB"},
        {10240, false, false, "10240 KB"},
        {10241, false, false, "10241 KB (10.0 MB)"},
        {10241, true, false, "10.0 MB"},
        {15360, true, false, "15.0 MB"},
        {5242880, false, false, "5242880 KB (5120.0 MB)"},
        {5242881, false, false, "5242881 KB (5.0 GB)"},
        {7340032, true, false, "7.0 GB"},
        {0, false, true, "0 B"},
        {1023, false, true, "1023 B"},
        {1024, false, true, "1.0 KB"},
        {1025, false, true, "1.0 KB"},
        {1100, false, true, "1.07 KB"},
        {1536, false, true, "1.5 KB"},
        {10485760, false, true, "10240.0 KB"},
        {10485761, false, true, "10240.0009765625 KB (10.0 MB)"},
        {15728640, false, true, "15360.0 KB (15.0 MB)"},
        {15728640, true, true, "15.0 MB"},
        {6442451456, false, true, "6291456.5 KB (6.0 GB)"},
        {6442450944, true, true, "6.0 GB"},
        {1610612736, true, true, "1536.0 MB"},
    };
    // The larger unit starts just above its limit: 10240 KB stays alone, while 10241 KB adds 10.0
    // MB; 5242880 KB is still 5120.0 MB, and one more turns to GB. A KB figure standing alone is
    // rounded to two decimals, so 1100 B is 1.0742 and prints 1.07, but one followed by a larger
    // unit in brackets is written in full.
    for (const auto& c : cases)
        EXPECT_EQ(format_unit(c.value, c.simple, c.is_bytes), c.expected)
            << c.value.value_or(-1) << " simple=" << c.simple << " bytes=" << c.is_bytes;
}

TEST(FormatUnit, FractionalInputIsCutToItsIntegerPart) {
    // Rounding would give 10242 KB here, and below it would lift 1023.9 B to 1024, which prints as
    // 1.0 KB.
    EXPECT_EQ(format_unit(10241.9), "10241 KB (10.0 MB)");
    EXPECT_EQ(format_unit(1023.9, false, true), "1023 B");
    // simple changes nothing at this size, as 2048 B is under the limit for MB.
    EXPECT_EQ(format_unit(std::optional<int>(2048), true, true), "2.0 KB");
}

// A whole number keeps one decimal, others get just the digits they need, and a large value is
// written out without an exponent.
TEST(FormatUnit, ShortestRealForm) {
    EXPECT_EQ(format_real(10.0), "10.0");
    EXPECT_EQ(format_real(0.1), "0.1");
    EXPECT_EQ(format_real(6291456.5), "6291456.5");
    EXPECT_EQ(format_real(1e17), "100000000000000000.0");
}

TEST(PrintTable, WidthsFromHeadersAndCells) {
    // The two nullopt arguments are the title and the column limits. The second column is 4 wide
    // because of its cell, not its header, and the border has 1 + 4 for the columns, 4 for the
    // blanks beside them and 1 for the inner bar: 10 dashes.
    std::string t = print_table({"a", "bb"}, {{"x", "yyyy"}}, std::nullopt, std::nullopt, false);
    EXPECT_EQ(t,
              "+----------+\n"
              "| a | bb   |\n"
              "+----------+\n"
              "| x | yyyy |\n"
              "+----------+\n");
}

TEST(PrintTable, ChineseCellsAlignByDisplayWidth) {
    std::string t = print_table({"内存项", "大小"}, {{"堆内存(heap)", "1.0 KB"}, {"NMT", "12 KB"}}, std::nullopt,
                                std::nullopt, false);
    auto lines = lines_of(t);
    ASSERT_EQ(lines.size(), 6u);
    // 堆内存(heap) sets the first column to 12 and "1.0 KB" the second to 6; with four blanks and
    // three bars that is 25 for every line, borders included.
    for (const auto& l : lines) EXPECT_EQ(get_display_width(l), 25) << l;
    EXPECT_EQ(lines[1], "| 内存项       | 大小   |");
    EXPECT_EQ(lines[3], "| 堆内存(heap) | 1.0 KB |");
    EXPECT_EQ(lines[4], "| NMT          | 12 KB  |");
}

TEST(PrintTable, CappedColumnsSplitCellsOverPhysicalLines) {
    // 25 letters under a cap of 10 make pieces of 10, 10 and 5. The other column is blank on the
    // continuation lines, so its value appears once.
    std::string long_cell = std::string(10, 'a') + std::string(10, 'b') + std::string(5, 'c');
    std::string t = print_table({"k", "v"}, {{"1", long_cell}, {"2", "ok"}}, std::nullopt,
                                ColumnLimits{std::nullopt, 10}, false);
    EXPECT_EQ(t,
              "+----------------+\n"
              "| k | v          |\n"
              "+----------------+\n"
              "| 1 | aaaaaaaaaa |\n"
              "|   | bbbbbbbbbb |\n"
              "|   | ccccc      |\n"
              "| 2 | ok         |\n"
              "+----------------+\n");

    // A wide character never straddles the cap; a header wider than its cap is printed whole.
    std::string cjk = print_table({"header", "x"}, {{"内存项目", "y"}}, std::nullopt, ColumnLimits{3}, false);
    // Under a cap of 3 each character stands alone, since two of them need 4 columns. Four cell
    // lines, the header and three borders make the 8 lines. ColumnLimits{3} names only the first
    // column, and the second is left without a cap.
    auto lines = lines_of(cjk);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[1], "| header | x |");
    // Cells and borders keep to the cap of 3 and not to the header's 6, so the border is 3 + 1 + 4
    // + 1 = 9 dashes and the header line runs three columns past it.
    EXPECT_EQ(lines[3], "| 内  | y |");
    EXPECT_EQ(lines[4], "| 存  |   |");
    EXPECT_EQ(lines[7], "+---------+");
}

TEST(PrintTable, RowOfEmptyCellsPrintsNothingAndShortRowsAreBlank) {
    // The first row has two empty cells and gives no line at all. The second has one cell for two
    // columns, and the missing one is printed as blank.
    std::string t = print_table({"a", "b"}, {{"", ""}, {"x"}}, std::nullopt, std::nullopt, false);
    EXPECT_EQ(t,
              "+-------+\n"
              "| a | b |\n"
              "+-------+\n"
              "| x |   |\n"
              "+-------+\n");
}

TEST(PrintTable, Titles) {
    // total = 10: a short title is centred over the 12 columns of the table.
    std::string t = print_table({"a", "bb"}, {{"x", "yyyy"}}, std::string("内存"), std::nullopt, false);
    // 内存 takes 4 of the 12 columns, which leaves 4 blanks on each side.
    EXPECT_EQ(lines_of(t)[0], "    内存    ");

    // A title exactly as wide as the table opens with a line of blanks.
    t = print_table({"a", "bb"}, {{"x", "yyyy"}}, std::string("0123456789"), std::nullopt, false);
    auto lines = lines_of(t);
    EXPECT_EQ(lines[0], std::string(12, ' '));
    EXPECT_EQ(lines[1], " 0123456789 ");
    EXPECT_EQ(lines[2], "+----------+");

    // A wider title is cut into chunks of at most the table width, each centred on its own line.
    t = print_table({"a", "bb"}, {{"x", "yyyy"}}, std::string("AAAAAAAAAABBBBBBBBBBCCCCC"), std::nullopt, false);
    lines = lines_of(t);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], std::string(12, ' '));
    EXPECT_EQ(lines[1], " AAAAAAAAAA ");
    EXPECT_EQ(lines[2], " BBBBBBBBBB ");
    // Five letters leave 7 blanks in 12 columns; the odd one goes to the right.
    EXPECT_EQ(lines[3], "   CCCCC    ");
    EXPECT_EQ(lines[4], "+----------+");
}

TEST(PrintTitle, BorderedBoxAndChunks) {
    // The width includes the side bars: 10 leaves 8 inside, and "abc" gets 2 blanks before it and
    // 3 after. With the last flag set in the next check there is no box, and the text is centred
    // over all 10 columns.
    EXPECT_EQ(print_title("abc", 10, false), "----------\n|  abc   |\n----------\n");
    EXPECT_EQ(print_title("abc", 10, false, true), "   abc    \n");
    EXPECT_EQ(print_title("内存", 8, false), "--------\n| 内存 |\n--------\n");
    // Pieces split at line feeds pack onto one line when they fit with the blank between them.
    EXPECT_EQ(print_title("ab\ncd", 10, false), "----------\n| ab cd  |\n----------\n");
    // Width 8 leaves 6 inside, so ten letters split into 6 and 4. As with a table's title that
    // fills the width, a blank line comes first.
    EXPECT_EQ(print_title("abcdefghij", 8, false), "--------\n|      |\n|abcdef|\n| ghij |\n--------\n");
    EXPECT_EQ(print_title("", 6, false), "------\n------\n");
}

TEST(PrintText, WrapsAtWordsByDisplayWidth) {
    // A limit of -1 turns wrapping off but keeps the line breaks of the text.
    EXPECT_EQ(print_text("one two\nthree", -1, false), "one two\nthree\n");
    // "aa bb" takes 5 of 6 columns and " cc" would make it 8, so a new line starts there. In the
    // next check two words of 4 columns and their blank make 9 of 10.
    EXPECT_EQ(print_text("aa bb cc dd", 6, false), "aa bb\ncc dd\n");
    EXPECT_EQ(print_text("内存 内存 内存", 10, false), "内存 内存\n内存\n");
    // Blank lines give nothing; a word longer than the limit stands alone, unbroken.
    EXPECT_EQ(print_text("a\n   \nb", 5, false), "a\nb\n");
    EXPECT_EQ(print_text("x verylongword y", 5, false), "x\nverylongword\ny\n");
}

TEST(PrintTable, ControlCharactersInCellsAreEscaped) {
    // Printed raw, the escape sequences would act on the terminal, and the line feed would start
    // something that looks like another table line. Both headers and cells must show them as
    // visible \x text.
    std::string t = print_table({"name\x1b[2J"}, {{"\x1b]0;x\x07\nforged"}}, std::nullopt, std::nullopt, false);
    EXPECT_EQ(t.find('\x1b'), std::string::npos) << t;
    EXPECT_NE(t.find("\\x1b]0;x\\x07\\x0aforged"), std::string::npos) << t;
    EXPECT_NE(t.find("name\\x1b[2J"), std::string::npos) << t;
}
