// Glob patterns of --exclude (see patterns.h).
#include "patterns.h"

#include <algorithm>
#include <vector>

#include "codec/format.h"

namespace zem::cli {

namespace {

// One step of a glob pattern.  SkipFolders stands before a "**/" and
// matches nothing: it lets the "**/" match no folder at all.
struct GlobToken {
    enum Kind { Literal, Any, Set, Star, Globstar, SkipFolders };
    Kind kind = Literal;
    char literal = 0;
    std::string_view set;  // a Set's members, '!' or '^' removed
    bool negate = false;
};

std::vector<GlobToken> globTokens(std::string_view p) {
    std::vector<GlobToken> tokens;
    while (!p.empty()) {
        GlobToken token;
        std::size_t used = 1;
        if (p.starts_with("**")) {
            if (p.substr(2).starts_with("/")) {
                GlobToken skip;
                skip.kind = GlobToken::SkipFolders;
                tokens.push_back(skip);
            }
            token.kind = GlobToken::Globstar;
            used = 2;
        } else if (p[0] == '*') {
            token.kind = GlobToken::Star;
        } else if (p[0] == '?') {
            token.kind = GlobToken::Any;
        } else if (p[0] == '[' && p.find(']', 2) != std::string_view::npos) {
            const std::size_t close = p.find(']', 2);
            token.kind = GlobToken::Set;
            token.set = p.substr(1, close - 1);
            token.negate = token.set[0] == '!' || token.set[0] == '^';
            if (token.negate) token.set.remove_prefix(1);
            used = close + 1;
        } else {
            token.literal = p[0];
        }
        tokens.push_back(token);
        p.remove_prefix(used);
    }
    return tokens;
}

bool setHolds(const GlobToken& token, char t) {
    if (t == '/') return false;
    // Both cases of the letter are tried against the set.
    const char cases[2] = {char(upperAscii(std::uint8_t(t))),
                           char(t >= 'A' && t <= 'Z' ? t + 32 : t)};
    const std::string_view set = token.set;
    bool in = false;
    for (std::size_t i = 0; i < set.size(); ++i) {
        const bool range = i + 2 < set.size() && set[i + 1] == '-';
        for (char c : cases) in = in || (range ? c >= set[i] && c <= set[i + 2] : c == set[i]);
        if (range) i += 2;
    }
    return in != token.negate;
}

}  // namespace

// The pattern runs as a set of positions in it, advanced one character of
// the text at a time: time grows with the text's length times the
// pattern's, whatever the stars, where trying every split for every star
// grows exponentially.  '*' and '?' stay within one folder name; '**'
// crosses folders, and "**/" also matches no folder at all.
bool globMatch(std::string_view pattern, std::string_view text) {
    const std::vector<GlobToken> tokens = globTokens(pattern);
    const std::size_t n = tokens.size();
    std::vector<char> now(n + 1, 0), next(n + 1, 0);
    // A star may match nothing: the positions after it are reached too.
    auto close = [&](std::vector<char>& at) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!at[i]) continue;
            const GlobToken::Kind kind = tokens[i].kind;
            if (kind == GlobToken::Star || kind == GlobToken::Globstar) at[i + 1] = 1;
            if (kind == GlobToken::SkipFolders) at[i + 1] = at[i + 3] = 1;
        }
    };
    now[0] = 1;
    close(now);
    for (const char c : text) {
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!now[i]) continue;
            const GlobToken& token = tokens[i];
            switch (token.kind) {
                case GlobToken::Star:
                    if (c != '/') next[i] = 1;
                    break;
                case GlobToken::Globstar:
                    next[i] = 1;
                    break;
                case GlobToken::Any:
                    if (c != '/') next[i + 1] = 1;
                    break;
                case GlobToken::Set:
                    if (setHolds(token, c)) next[i + 1] = 1;
                    break;
                case GlobToken::Literal:
                    if (upperAscii(std::uint8_t(token.literal)) == upperAscii(std::uint8_t(c)))
                        next[i + 1] = 1;
                    break;
                case GlobToken::SkipFolders:
                    break;
            }
        }
        close(next);
        for (char v : next) any = any || v;
        if (!any) return false;
        now.swap(next);
    }
    return now[n] != 0;
}

bool excluded(const std::string& relative, const std::vector<std::string>& patterns) {
    for (const std::string& pattern : patterns) {
        if (pattern.find('/') == std::string::npos) {
            std::size_t start = 0;
            for (;;) {
                const std::size_t end = relative.find('/', start);
                if (globMatch(pattern, std::string_view(relative).substr(
                                           start, end == std::string::npos ? end : end - start)))
                    return true;
                if (end == std::string::npos) break;
                start = end + 1;
            }
        } else {
            // The path itself or any folder above it.
            for (std::size_t end = relative.find('/');; end = relative.find('/', end + 1)) {
                if (globMatch(pattern, std::string_view(relative).substr(0, end))) return true;
                if (end == std::string::npos) break;
            }
        }
    }
    return false;
}

}  // namespace zem::cli
