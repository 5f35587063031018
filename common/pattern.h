#pragma once
// Regular expressions on PCRE2 with JIT. Compile a Pattern once (a static or a member),
// never per line; matching is thread-safe and yields views into the subject.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace common {

class Match {
public:
    // Group 0 is the whole match. An unset group gives an empty optional.
    std::optional<std::string_view> group(size_t i) const { return i < groups_.size() ? groups_[i] : std::nullopt; }
    std::optional<std::string_view> group(std::string_view name) const;
    // The group's text, or `fallback` when the group did not take part.
    std::string str(size_t i, std::string_view fallback = {}) const;
    std::string str(std::string_view name, std::string_view fallback = {}) const;
    bool has(size_t i) const { return group(i).has_value(); }
    size_t size() const { return groups_.size(); }
    size_t start() const { return start_; }
    size_t end() const { return end_; }

private:
    friend class Pattern;
    std::vector<std::optional<std::string_view>> groups_;
    size_t start_ = 0, end_ = 0;
    const class Pattern* pattern_ = nullptr;
};

class Pattern {
public:
    enum Flags : uint32_t {
        NONE = 0,
        IGNORECASE = 1,
        MULTILINE = 2,
        DOTALL = 4,
    };
    // Throws std::invalid_argument with the compiler's message when the pattern is bad.
    explicit Pattern(std::string_view pattern, uint32_t flags = NONE);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    Pattern(Pattern&&) noexcept;

    // First match at or after `offset` (Python re.search).
    std::optional<Match> search(std::string_view subject, size_t offset = 0) const;
    // Match anchored at the start of the subject (Python re.match).
    std::optional<Match> match(std::string_view subject) const;
    // Match covering the whole subject (Python re.fullmatch).
    std::optional<Match> fullmatch(std::string_view subject) const;
    bool test(std::string_view subject) const;
    // Every non-overlapping match, left to right (Python re.finditer).
    std::vector<Match> find_all(std::string_view subject) const;
    std::optional<Match> search(const char* subject, size_t offset = 0) const {
        return search(std::string_view(subject), offset);
    }
    std::optional<Match> match(const char* subject) const { return match(std::string_view(subject)); }
    std::optional<Match> fullmatch(const char* subject) const { return fullmatch(std::string_view(subject)); }
    std::vector<Match> find_all(const char* subject) const { return find_all(std::string_view(subject)); }
    // A match points into its subject: a temporary string would leave it dangling.
    std::optional<Match> search(std::string&&, size_t = 0) const = delete;
    std::optional<Match> match(std::string&&) const = delete;
    std::optional<Match> fullmatch(std::string&&) const = delete;
    std::vector<Match> find_all(std::string&&) const = delete;
    void for_each(std::string_view subject, const std::function<void(const Match&)>& fn) const;
    // Python re.sub with a literal replacement.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    int group_number(std::string_view name) const;
    const std::string& source() const { return source_; }

private:
    // JIT code cannot take PCRE2_ANCHORED at match time, so anchored forms are compiled on
    // first use as patterns of their own.
    enum Form { SEARCH = 0, ANCHORED = 1, FULL = 2 };
    std::optional<Match> run(std::string_view subject, size_t offset, Form form) const;
    pcre2_real_code_8* code(Form form) const;
    // Null when the pattern is bad (throws); the JIT flag says whether pcre2_jit_match may run it.
    pcre2_real_code_8* compile(uint32_t extra, bool& jit) const;
    pcre2_real_code_8* code_ = nullptr;
    mutable std::once_flag once_[2];
    mutable pcre2_real_code_8* anchored_[2] = {nullptr, nullptr};
    bool jit_ = false;
    mutable bool anchored_jit_[2] = {false, false};
    uint32_t options_ = 0;
    std::string source_;
};

}  // namespace common
