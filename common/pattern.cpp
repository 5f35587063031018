// Wraps PCRE2 so that a pattern is compiled up front and then run from many threads. The search
// form is compiled in the constructor, the anchored forms on first use, and each public matching
// call ends up in run, which picks the compiled form, executes it with JIT or the interpreter and
// copies the offsets into a Match. Scratch memory belongs to the thread, not the pattern, so
// compiled code is the state threads share. A Match keeps views into the subject and a pointer to
// its Pattern, so both must outlive it. The width macro has to precede pcre2.h, which uses it to
// map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "common/pattern.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace common {
namespace {

struct MatchDataDeleter {
    void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};

// One match block per thread, large enough for any pattern of the project.
pcre2_match_data* thread_match_data() {
    // Each run on this thread overwrites the block, whatever the pattern. That is harmless because
    // run copies the offsets into its Match before returning, so a for_each callback may itself
    // use patterns.
    thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create(128, nullptr));
    return data.get();
}

struct JitStackDeleter {
    void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};
struct MatchContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// JIT-compiled patterns run on a stack of their own. PCRE2's default of 32 KiB is used up by a
// line with some thousands of bracketed decorations; this one grows on demand up to 8 MiB per thread.
pcre2_match_context* thread_match_context() {
    thread_local std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack(pcre2_jit_stack_create(32 << 10, 8 << 20, nullptr));
    // Declared after the stack, so at thread exit it is destroyed first and never refers to a
    // freed stack.
    thread_local std::unique_ptr<pcre2_match_context, MatchContextDeleter> context([] {
        pcre2_match_context* c = pcre2_match_context_create(nullptr);
        // With a null callback, PCRE2 takes the last argument as the stack itself. If the stack
        // could not be allocated, the context stays without one and JIT code uses its small
        // default.
        if (c && stack) pcre2_jit_stack_assign(c, nullptr, stack.get());
        return c;
    }());
    return context.get();
}

}  // namespace

// The name is looked up in the Pattern that produced the match, so that object must still exist at
// the same address. An unknown name gives the same empty result as a group that took no part.
std::optional<std::string_view> Match::group(std::string_view name) const {
    if (!pattern_) return std::nullopt;
    int n = pattern_->group_number(name);
    if (n < 0) return std::nullopt;
    return group(static_cast<size_t>(n));
}

// A group that matched empty text counts as set: for (x*)b on "b", group 1 yields "" and not the
// fallback.
std::string Match::str(size_t i, std::string_view fallback) const {
    auto g = group(i);
    return std::string(g ? *g : fallback);
}

std::string Match::str(std::string_view name, std::string_view fallback) const {
    auto g = group(name);
    return std::string(g ? *g : fallback);
}

Pattern::Pattern(std::string_view pattern, uint32_t flags) : source_(pattern) {
    // UTF mode like Python's str patterns; invalid byte sequences in the subject simply never match.
    options_ = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (flags & IGNORECASE) options_ |= PCRE2_CASELESS;
    if (flags & MULTILINE) options_ |= PCRE2_MULTILINE;
    if (flags & DOTALL) options_ |= PCRE2_DOTALL;
    // Needs source_ and options_ to be set already, since compile reads both.
    code_ = compile(0, jit_);
}

pcre2_real_code_8* Pattern::compile(uint32_t extra, bool& jit) const {
    int err = 0;
    PCRE2_SIZE err_off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(), options_ | extra,
                                     &err, &err_off, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw std::invalid_argument("bad pattern '" + source_ + "' at " + std::to_string(err_off) + ": " +
                                    reinterpret_cast<char*>(buf));
    }
    // Without JIT support the interpreter runs the pattern.
    jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    return code;
}

pcre2_real_code_8* Pattern::code(Form form) const {
    if (form == SEARCH) return code_;
    int i = form == ANCHORED ? 0 : 1;
    // Threads asking for the same form at once wait for a single compilation. If it throws, the
    // flag stays unset and the next call tries again.
    std::call_once(once_[i], [&] {
        anchored_[i] = compile(form == ANCHORED ? PCRE2_ANCHORED : PCRE2_ANCHORED | PCRE2_ENDANCHORED, anchored_jit_[i]);
    });
    return anchored_[i];
}

Pattern::~Pattern() {
    if (code_) pcre2_code_free(code_);
    for (auto* c : anchored_)
        if (c) pcre2_code_free(c);
}

Pattern::Pattern(Pattern&& other) noexcept
    : code_(other.code_), jit_(other.jit_), options_(other.options_), source_(std::move(other.source_)) {
    // Leaves the source's destructor nothing to free here; its anchored forms stay with it and are
    // freed there.
    other.code_ = nullptr;
    // Anchored forms are compiled again on first use.
}

std::optional<Match> Pattern::run(std::string_view subject, size_t offset, Form form) const {
    // An offset equal to the size is allowed, so an empty match at the very end can still be
    // found.
    if (offset > subject.size()) return std::nullopt;
    pcre2_match_data* md = thread_match_data();
    pcre2_code* code = this->code(form);
    // Read only after code(), which fills in the anchored JIT flag on first use.
    bool jit = form == SEARCH ? jit_ : anchored_jit_[form == ANCHORED ? 0 : 1];
    auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // The whole subject is passed with an offset rather than cut, so lookbehind and ^ see the text
    // before it and positions count from the subject's start.
    int rc = jit ? pcre2_jit_match(code, subject_ptr, subject.size(), offset, 0, md, thread_match_context())
                 : pcre2_match(code, subject_ptr, subject.size(), offset, 0, md, nullptr);
    if (rc < 0) {
        if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(rc, buf, sizeof buf);
        throw std::runtime_error(std::string("pattern match failed: ") + reinterpret_cast<char*>(buf));
    }
    uint32_t capture_count = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.pattern_ = this;
    m.groups_.resize(capture_count + 1);
    for (uint32_t i = 0; i <= capture_count; ++i) {
        // rc is one more than the highest group that was set. For (a)|(b) on "a" it is 2, so group
        // 2 is left empty without reading its offsets; on "b" it is 3 and group 1 is PCRE2_UNSET.
        if (static_cast<int>(i) < rc && ov[2 * i] != PCRE2_UNSET)
            m.groups_[i] = subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
    }
    m.start_ = ov[0];
    m.end_ = ov[1];
    return m;
}

std::optional<Match> Pattern::search(std::string_view subject, size_t offset) const { return run(subject, offset, SEARCH); }

std::optional<Match> Pattern::match(std::string_view subject) const { return run(subject, 0, ANCHORED); }

std::optional<Match> Pattern::fullmatch(std::string_view subject) const {
    return run(subject, 0, FULL);
}

bool Pattern::test(std::string_view subject) const { return run(subject, 0, SEARCH).has_value(); }

void Pattern::for_each(std::string_view subject, const std::function<void(const Match&)>& fn) const {
    size_t pos = 0;
    while (pos <= subject.size()) {
        auto m = run(subject, pos, SEARCH);
        if (!m) break;
        fn(*m);
        // An empty match moves on by one, otherwise the same position would match for ever. At the
        // end of the subject this makes pos exceed the size and ends the loop.
        pos = m->end() > m->start() ? m->end() : m->end() + 1;
    }
}

std::vector<Match> Pattern::find_all(std::string_view subject) const {
    std::vector<Match> out;
    for_each(subject, [&](const Match& m) { out.push_back(m); });
    return out;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
    std::string out;
    size_t last = 0;
    // Copies the gap before each match, then the replacement. Replacing \d+ by "#" in "a1b22"
    // appends "a#" (last = 2), then "b#" (last = 5), and the tail is empty.
    for_each(subject, [&](const Match& m) {
        out.append(subject.substr(last, m.start() - last));
        out.append(replacement);
        last = m.end();
    });
    out.append(subject.substr(last));
    return out;
}

int Pattern::group_number(std::string_view name) const {
    // PCRE2 wants a NUL-terminated name, which a string_view does not guarantee.
    std::string n(name);
    int rc = pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    return rc < 0 ? -1 : rc;
}

}  // namespace common
