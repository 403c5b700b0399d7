// Key words and masks from the command line, a key file or ZEM_KEYS.
#include "keys.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "failure.h"
#include "names.h"

namespace zem::cli {

std::optional<std::uint32_t> parseKeyWord(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

namespace {

// The two words of a key file, separated by white space or a comma.  The
// words themselves never appear in a message.
void readKeyFile(const std::string& path, std::uint32_t& word0, std::uint32_t& word1) {
    std::ifstream in(pathFromUtf8(path), std::ios::binary);
    if (!in) throw Failure{kExitUsage, "--key-file: cannot read " + path + ": " + systemReason()};
    // A key file is a line or two; anything longer is not one.
    std::string text(257, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    const bool tooLong = in.gcount() == std::streamsize(text.size());
    text.resize(std::size_t(in.gcount()));
    for (char& c : text)
        if (c == ',' || c == '\t' || c == '\r' || c == '\n') c = ' ';
    std::istringstream words(text);
    std::string w[3];
    words >> w[0] >> w[1] >> w[2];
    const std::optional<std::uint32_t> v[2] = {parseKeyWord(w[0]), parseKeyWord(w[1])};
    if (!v[0] || !v[1] || !w[2].empty() || tooLong)
        throw Failure{kExitUsage,
                      "--key-file: " + path + " does not hold two hexadecimal 32-bit words"};
    word0 = *v[0];
    word1 = *v[1];
}

}  // namespace

void KeyOptions::resolve() {
    auto word = [](const std::string& text, const char* what) {
        auto v = parseKeyWord(text);
        if (!v)
            throw Failure{kExitUsage,
                          std::string(what) + ": '" + text + "' is not a hexadecimal 32-bit word"};
        return *v;
    };
    // Key words are never repeated in messages.
    auto pair = [&](const std::string& text, const char* what) {
        const auto comma = text.find(',');
        const auto a = parseKeyWord(std::string_view(text).substr(0, comma));
        const auto b = comma == std::string::npos
                           ? std::nullopt
                           : parseKeyWord(std::string_view(text).substr(comma + 1));
        if (!a || !b)
            throw Failure{kExitUsage, std::string(what) +
                                          ": expected WORD0,WORD1, two hexadecimal 32-bit words"};
        word0 = *a;
        word1 = *b;
    };
    if (!keys.empty()) {
        pair(keys, "--keys");
    } else if (!keyFile.empty()) {
        readKeyFile(keyFile, word0, word1);
    } else if (const char* env = std::getenv("ZEM_KEYS"); env && *env) {
        pair(env, "ZEM_KEYS");
    }
    if (!mask0.empty()) m0 = word(mask0, "--mask0");
    if (!mask1.empty()) m1 = word(mask1, "--mask1");
}

}  // namespace zem::cli
