// Shared pieces of the zem subcommands (see common.h).
#include "common.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unordered_map>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace zem::cli {
namespace fs = std::filesystem;

// The message passes through printable() first, so a control character in an entry name or path
// cannot act on the terminal, and a newline inside it prints as \x0A and keeps the message on one
// line.
void report(const std::string& message) { std::cerr << "zem: " << printable(message) << std::endl; }

// Spells control bytes and malformed UTF-8 as \xNN: an ESC byte comes out as \x1B. A backslash in
// the input is copied unchanged, so the result is meant for reading and cannot be turned back into
// the original bytes.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&](std::uint8_t c) {
        static const char digits[] = "0123456789ABCDEF";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    auto continuation = [&](std::size_t i) {
        return i < text.size() && (std::uint8_t(text[i]) & 0xC0) == 0x80;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = std::uint8_t(text[i]);
        if (c < 0x20 || c == 0x7F) {
            escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        // A UTF-8 sequence passes whole, unless it encodes a C1 control
        // (U+0080 to U+009F); anything else is escaped byte by byte.
        const std::size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                                   : c >= 0xE0 && c <= 0xEF ? 3
                                   : c >= 0xF0 && c <= 0xF4 ? 4
                                                            : 0;
        bool whole = length > 0;
        // continuation() also checks the bound, so a sequence cut off by the end of the text
        // counts as not whole and its lead byte is escaped alone.
        for (std::size_t k = 1; whole && k < length; ++k) whole = continuation(i + k);
        // Reading text[i + 1] is in range because `whole` is still true here. C2 9B (U+009B)
        // prints as \xC2\x9B, its second byte being escaped on the next round, while C2 A0 passes.
        if (whole && c == 0xC2 && std::uint8_t(text[i + 1]) < 0xA0) whole = false;
        if (!whole) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// Call this right after the call that failed: a library call made in between may change errno.
std::string systemReason() { return std::strerror(errno); }

// Accepts one to eight hexadecimal digits with an optional 0x. A bare "0x" keeps its prefix
// because of the size test, and the 'x' then makes it fail; signs and spaces are refused too.
std::optional<std::uint32_t> parseKeyWord(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    // Eight hexadecimal digits are exactly 32 bits, so a text that passes here cannot overflow
    // `value`.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // from_chars stops quietly at the first character that is no digit; comparing `end` refuses a
    // text such as "12G4" instead of taking it as 0x12.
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
    // Asking for 257 bytes tells a file of up to 256 from a longer one. For a shorter file the
    // stream goes into a failed state, which is expected; gcount() still gives the number of bytes
    // read.
    in.read(text.data(), std::streamsize(text.size()));
    const bool tooLong = in.gcount() == std::streamsize(text.size());
    text.resize(std::size_t(in.gcount()));
    for (char& c : text)
        if (c == ',' || c == '\t' || c == '\r' || c == '\n') c = ' ';
    std::istringstream words(text);
    // The third string catches surplus text: a third word in the file makes it invalid. Words that
    // are missing stay empty, which parseKeyWord refuses.
    std::string w[3];
    words >> w[0] >> w[1] >> w[2];
    const std::optional<std::uint32_t> v[2] = {parseKeyWord(w[0]), parseKeyWord(w[1])};
    if (!v[0] || !v[1] || !w[2].empty() || tooLong)
        throw Failure{kExitUsage,
                      "--key-file: " + path + " does not hold two hexadecimal 32-bit words"};
    // Both words are stored after every check has passed, so a refused file leaves the caller's
    // values as they were.
    word0 = *v[0];
    word1 = *v[1];
}

}  // namespace

// Turns the option texts into numbers. --keys wins over --key-file, which wins over the ZEM_KEYS
// variable; an empty variable counts as unset. When none is given, word0 and word1 keep their
// values, and an empty mask option likewise leaves m0 or m1 alone.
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
        // Without a comma the first piece is the whole text and the second is nullopt, so the pair
        // is refused. With "1,2,3" the second piece is "2,3", which does not parse either.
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

// Checks the path before reading anything, so that a missing file or a folder gets its own
// message. The digests are loaded before the inspection opens the archive because fail() consults
// them to choose between damage and other causes.
InspectedArchive::InspectedArchive(const std::string& path, const KeyOptions& keys,
                                   bool wholeDigests)
    : path_(path), keys_(keys) {
    std::error_code ec;
    const fs::file_status status = fs::status(pathFromUtf8(path), ec);
    if (status.type() == fs::file_type::not_found)
        throw Failure{kExitUsage, path + ": no such file"};
    if (fs::is_directory(status))
        throw Failure{kExitUsage, path + ": is a directory, not an archive"};
    digests_ = loadDigests(path, wholeDigests);
    const inspect::Status opened =
        inspection_.open(path.c_str(), keys.word0, keys.word1, keys.m0, keys.m1);
    if (opened != inspect::Status::Ok) fail(opened);
    // A digest record right behind the table without its trailer is the
    // mark of a file cut short.
    const std::uint64_t tableEnd =
        std::uint64_t(inspection_.tableOffset()) + inspection_.table().size() * kTableEntrySize;
    // With fewer than four bytes behind the table there is no room for the magic. Other bytes
    // found there raise no error: the archive then simply counts as one without digests.
    if (digests_.state == ArchiveDigests::State::Absent && inspection_.fileSize() >= tableEnd + 4) {
        std::ifstream in(pathFromUtf8(path), std::ios::binary);
        char magic[4] = {};
        in.seekg(std::streamoff(tableEnd));
        if (in.read(magic, 4) && std::equal(magic, magic + 4, writer::kDigestMagic))
            throw Failure{kExitUsage, path + ": " + inspect::describe(inspect::Status::Truncated) +
                                          ": the digest record after the file table is cut short"};
    }
}

// object_ stays null until openEntry() registers the archive, so a command that used just the
// inspection has nothing to release.
InspectedArchive::~InspectedArchive() {
    if (object_) object_->Release();
}

// Records that make no sense are damage when the stored bytes differ from
// their digests, and wrong key words (or a writer's fault) when they do
// not.  Without digests the inspection's guess stands.
void InspectedArchive::fail(inspect::Status status) {
    // Telling damage from wrong key words needs the whole record.
    if (!digests_.whole) digests_ = loadDigests(path_);
    if (digests_.present() && status != inspect::Status::Unreadable &&
        status != inspect::Status::NotArchive) {
        bool readable = true;
        // The comparison counts only while `readable` is still true; otherwise, or when nothing
        // differs, the general message at the end is thrown. Of several mismatches the first is
        // named.
        const auto changed = checkStoredBytes(path_, digests_.record, readable);
        if (readable && !changed.empty()) {
            const StoredMismatch& m = changed.front();
            throw Failure{kExitUsage, path_ + ": " + inspect::describe(inspect::Status::Damaged) +
                                          ": " + m.part + " (bytes " + std::to_string(m.from) +
                                          "-" + std::to_string(m.to) +
                                          ") does not match its digest"};
        }
    }
    throw Failure{kExitUsage,
                  path_ + ": " + inspect::describe(status) + ": " + inspection_.problem()};
}

const std::vector<inspect::EntryInfo>& InspectedArchive::entries() {
    if (loaded_) return entries_;
    const inspect::Status status = inspection_.readAll(entries_);
    if (status != inspect::Status::Ok) fail(status);
    std::unordered_map<std::string, std::size_t> first;
    first.reserve(entries_.size());
    reachable_.assign(entries_.size(), true);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        // emplace() fails when the upper-case name is already present, so the first entry in table
        // order stays reachable. With "A.TXT" at index 0 and "a.txt" at index 3, reachable_[3]
        // becomes false.
        if (!first.emplace(upperAscii(entries_[i].name), i).second) reachable_[i] = false;
    }
    // Set last, once both lists are complete: reachable() trusts reachable_ from this moment on,
    // and later calls return entries_ without reading again.
    loaded_ = true;
    return entries_;
}

// Narrows the table down in steps of rising cost: key and name tail from the table, then the
// entry's header for its full name, and the block chain just for the entry that matched. The scan
// runs in table order, so the first of several equal names wins.
std::optional<inspect::EntryInfo> InspectedArchive::find(const std::string& name) {
    if (name.empty() || name.size() > kMaxNameLength) return std::nullopt;
    const std::string upper = upperAscii(name);
    const std::uint32_t key =
        entryKey(reinterpret_cast<const std::uint8_t*>(upper.data()), std::uint32_t(upper.size()));
    // The record's name tail rules out most records of the same key without
    // reading their entries, as the library's lookup does: names alike but
    // for a few letters often share a key.
    const std::size_t tailLength = std::min<std::size_t>(upper.size(), kNameTailSize);
    // Points at the last tailLength characters of the upper-case name. A name shorter than
    // kNameTailSize is compared over its own length, and the rest of the record's tail is not
    // looked at.
    const char* tail = upper.data() + upper.size() - tailLength;
    const auto& table = inspection_.table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].key != key || std::memcmp(table[i].nameTail, tail, tailLength) != 0) continue;
        inspect::EntryInfo entry;
        inspect::Status status = inspection_.readEntryHeader(i, entry);
        // A candidate whose header cannot be read ends the search with an error instead of being
        // skipped, since it may be the very entry asked for.
        if (status != inspect::Status::Ok) fail(status);
        // Different names can share both key and tail, so the full name decides and the scan goes
        // on after a mismatch.
        if (upperAscii(entry.name) != upper) continue;
        status = inspection_.readChain(entry);
        if (status != inspect::Status::Ok) fail(status);
        return entry;
    }
    return std::nullopt;
}

// The answer is exact once entries() has run. Before that, and for an index beyond the list, it is
// true.
bool InspectedArchive::reachable(const inspect::EntryInfo& entry) {
    // An entry found through find() is the first of its name by definition.
    return !loaded_ || entry.index >= reachable_.size() || reachable_[entry.index];
}

// On success the caller owns the handle and must close it with zemClose. The archive is registered
// on the first call and object_ is kept for later ones.
std::int32_t InspectedArchive::openEntry(const inspect::EntryInfo& entry) {
    if (!reachable(entry))
        throw Failure{kExitCheckFailed,
                      entry.name + ": hidden by an earlier entry whose name differs only in case"};
    // c_str() ends at the first zero byte for the library, so a name "a\0b" would be looked up as
    // "a" and could open another entry.
    if (entry.name.find('\0') != std::string::npos)
        throw Failure{kExitCheckFailed, "an entry name holds a zero byte; it cannot be opened"};
    if (!object_) {
        if (path_.size() > 259)
            throw Failure{kExitUsage, path_ + ": path too long for the library (259 bytes)"};
        object_ = zemCreate(path_.c_str());
        if (!object_) throw Failure{kExitUsage, path_ + ": the library cannot open the archive"};
        // SetKeys applies the build's masks; words adjusted here make it
        // apply the masks given on the command line instead.
        const std::uint32_t w0 = keys_.word0 ^ keys_.m0 ^ std::uint32_t(ZEM_KEY_MASK0);
        const std::uint32_t w1 = keys_.word1 ^ keys_.m1 ^ std::uint32_t(ZEM_KEY_MASK1);
        if (!object_->SetKeys(w0, w1))
            throw Failure{kExitUsage, path_ + ": the library cannot load the file table"};
    }
    const std::int32_t handle = zemOpen(entry.name.c_str(), true);
    if (handle < 0) throw Failure{kExitCheckFailed, entry.name + ": the library cannot open it"};
    // zemOpen falls back to a loose file of the same name; make sure the
    // handle is the entry.
    ZemFileTime time{};
    // Size and time together identify the entry. The seek to the end yields the size, and the seek
    // back to 0 also leaves the handle at the first byte, where the caller starts reading.
    const bool same = zemSeek(handle, 0, 2) == std::int32_t(entry.size) &&
                      zemSeek(handle, 0, 0) == 0 && zemGetTime(handle, &time, false) &&
                      (std::uint64_t(time.highDateTime) << 32 | time.lowDateTime) == entry.fileTime;
    if (!same) {
        // The caller does not receive this handle, so it has to be closed before the throw.
        zemClose(handle);
        throw Failure{kExitCheckFailed,
                      entry.name + ": the library opened something other than the entry"};
    }
    return handle;
}

// ------------------------------------------------------------ file times --

namespace {
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;  // 1970-01-01 in 100 ns
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
}  // namespace

// Rounds down to whole 100 ns ticks, also for times before 1970, and gives 0 for times before
// 1601. One second after the Unix epoch becomes 116444736010000000.
std::uint64_t fileTimeOf(fs::file_time_type time) {
    const auto sys = std::chrono::file_clock::to_sys(time);
    const std::int64_t ticks =
        std::chrono::floor<Ticks>(sys.time_since_epoch()).count() + kUnixEpochAsFileTime;
    return ticks < 0 ? 0 : std::uint64_t(ticks);
}

// The file clock counts nanoseconds from an epoch of its own, so it cannot
// hold every FILETIME: times before 1970 (an entry's time of 0 is 1601) are
// set to 1970-01-01 and times after 2262 to 2262.
fs::file_time_type fileTimeFrom(std::uint64_t fileTime) {
    constexpr std::int64_t kLimit = INT64_MAX / 100;  // ticks that fit in nanoseconds
    // Capped before the cast: a value with its top bit set would otherwise turn negative and end
    // up as 1970 instead of 2262.
    const std::int64_t ticks = std::int64_t(std::min<std::uint64_t>(fileTime, INT64_MAX));
    const std::int64_t sinceEpoch =
        std::clamp(ticks - kUnixEpochAsFileTime, std::int64_t(0), kLimit);
    const std::chrono::sys_time<Ticks> sys{Ticks(sinceEpoch)};
    return std::chrono::file_clock::from_sys(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

// Returns false and leaves `fileTime` untouched when the time cannot be read.
bool readFileTime(const fs::path& path, std::uint64_t& fileTime) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    // The two halves already form a FILETIME, so this branch does not go through the file clock
    // and its narrower range.
    fileTime = std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 |
               data.ftLastWriteTime.dwLowDateTime;
    return true;
#else
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    if (ec) return false;
    fileTime = fileTimeOf(time);
    return true;
#endif
}

// On Windows the value is handed over unchanged. Elsewhere it passes through fileTimeFrom and its
// limits, so an entry time of 0 is written as 1970-01-01 and does not read back as 0.
bool writeFileTime(const fs::path& path, std::uint64_t fileTime) {
#ifdef _WIN32
    // Asks for no more than the right to change attributes. With FILE_FLAG_OPEN_REPARSE_POINT a
    // symbolic link is opened itself, so its own time is set and not that of its target.
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    FILETIME time;
    time.dwLowDateTime = DWORD(fileTime);
    time.dwHighDateTime = DWORD(fileTime >> 32);
    // The null pointers leave the creation and access times as they are.
    const bool set = SetFileTime(file, nullptr, nullptr, &time) != 0;
    CloseHandle(file);
    return set;
#else
    std::error_code ec;
    fs::last_write_time(path, fileTimeFrom(fileTime), ec);
    return !ec;
#endif
}

std::string isoTime(std::uint64_t fileTime) {
    // Drops the fraction of a second, then moves the start from 1601 to 1970, which lie
    // 11644473600 seconds apart. The result is negative for times before 1970.
    const std::int64_t seconds = std::int64_t(fileTime / 10000000) - 11644473600;
    // Integer division rounds towards zero, so negative seconds are rounded down by hand. For -1
    // the day is -(86400 / 86400) = -1, or 1969-12-31, and inDay becomes 86399, printed as
    // 23:59:59.
    const std::chrono::sys_days day{
        std::chrono::days(seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400))};
    const std::int64_t inDay = seconds - std::int64_t(day.time_since_epoch().count()) * 86400;
    const std::chrono::year_month_day ymd{day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(inDay / 3600),
                  int(inDay / 60 % 60), int(inDay % 60));
    return text;
}

// ----------------------------------------------------------------- names --

std::vector<std::string> safeParts(const std::string& name, std::string& why) {
    // An empty result means that the name was refused, with the reason in `why`. A name that is
    // accepted yields at least one part and leaves `why` untouched.
    std::vector<std::string> parts;
    auto refuse = [&](const char* reason) {
        why = reason;
        return std::vector<std::string>{};
    };
    // Both separators count on every platform, so "a\..\b" is recognised as climbing on Linux as
    // well.
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    if (name.empty()) return refuse("empty name");
    if (separator(name[0])) return refuse("absolute name");
    // "C:x" has no leading separator and would pass the test above, yet on Windows it leads to
    // another drive's folder.
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        return refuse("name with a drive letter");
    if (separator(name.back())) return refuse("name of a folder, not a file");
    for (char c : name) {
        if (std::uint8_t(c) < 0x20 || c == 0x7F) return refuse("control character in the name");
#ifdef _WIN32
        if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return refuse("character not allowed in file names here");
#endif
    }
    std::string part;
    // Runs one step past the end so that the last part is handled like one followed by a
    // separator. Empty parts and "." are dropped: "a//./b" gives "a" and "b".
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && !separator(name[i])) {
            part += name[i];
            continue;
        }
        // Refused wherever it stands, even in "a/../b", which would stay inside the folder.
        if (part == "..") return refuse("climbs out through '..'");
        if (!part.empty() && part != ".") {
#ifdef _WIN32
            // Windows drops trailing dots and spaces and keeps device names
            // for itself: either could send the file somewhere else.
            if (part.back() == '.' || part.back() == ' ')
                return refuse("name part ending in a dot or space");
            // Windows reserves a device name with an extension too, so the text before the first
            // dot is what counts: "nul.txt" is tested as "NUL".
            std::string stem = part.substr(0, part.find('.'));
            for (char& c : stem) c = char(upperAscii(std::uint8_t(c)));
            static const char* const devices[] = {"CON", "PRN", "AUX", "NUL"};
            bool device =
                std::find(std::begin(devices), std::end(devices), stem) != std::end(devices);
            if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
                stem[3] >= '1' && stem[3] <= '9')
                device = true;
            if (device) return refuse("device name");
#endif
            parts.push_back(part);
        }
        part.clear();
    }
    // Reached by names made up of dots and separators alone, such as ".", which leave no part to
    // create.
    if (parts.empty()) return refuse("empty name");
    return parts;
}

fs::path pathFromUtf8(const std::string& text) {
#ifdef _WIN32
    // A plain char string would be read in the system's code page on Windows; char8_t marks it as
    // UTF-8. Elsewhere the bytes are used unchanged.
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::path(text);
#endif
}

std::string utf8FromPath(const fs::path& path) {
#ifdef _WIN32
    const std::u8string u8 = path.generic_u8string();
    return std::string(u8.begin(), u8.end());
#else
    return path.generic_string();
#endif
}

namespace {

// One step of a glob pattern.  SkipFolders stands before a "**/" and
// matches nothing: it lets the "**/" match no folder at all.
struct GlobToken {
    enum Kind { Literal, Any, Set, Star, Globstar, SkipFolders };
    Kind kind = Literal;
    char literal = 0;
    // This view points into the pattern's own characters, so the tokens must not outlive the
    // pattern.
    std::string_view set;  // a Set's members, '!' or '^' removed
    bool negate = false;
};

std::vector<GlobToken> globTokens(std::string_view p) {
    std::vector<GlobToken> tokens;
    while (!p.empty()) {
        GlobToken token;
        std::size_t used = 1;
        if (p.starts_with("**")) {
            // The slash is not consumed here and becomes the next Literal. A SkipFolders is
            // therefore followed by exactly a Globstar and a '/', which globMatch relies on when
            // it jumps three positions ahead.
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
            // The search starts at position 2, so a ']' right behind the '[' is a member: "[]a]"
            // holds ']' and 'a'. This also leaves at least one character in the set, which the
            // look at set[0] needs. "[!]" is complete as well: it is an empty set negated,
            // matching every character but '/'.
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
    // Tested ahead of the negation, so that "[!a]" cannot match a folder separator.
    if (t == '/') return false;
    // Both cases of the letter are tried against the set.
    const char cases[2] = {char(upperAscii(std::uint8_t(t))),
                           char(t >= 'A' && t <= 'Z' ? t + 32 : t)};
    const std::string_view set = token.set;
    bool in = false;
    for (std::size_t i = 0; i < set.size(); ++i) {
        // A '-' forms a range only with a member on both sides; in "[a-]" it stands for itself.
        // For "[a-f]" the letter 'D' is in, because its lower-case form 'd' is tried too.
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
    // now[i] is set when the first i tokens can match the text read so far; position n means that
    // the whole pattern has matched. For "*.c" on "a.c" the positions go from {0,1} to {0,1} after
    // 'a', {0,1,2} after '.' and {0,1,3} after 'c', and 3 is n.
    std::vector<char> now(n + 1, 0), next(n + 1, 0);
    // A star may match nothing: the positions after it are reached too.
    auto close = [&](std::vector<char>& at) {
        // One pass upwards is enough, since the marks set here lie ahead of i and are visited
        // later in the same pass.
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
                    // A star keeps its own position to take further characters; moving on past it
                    // is the work of close().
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
        // With no position left nothing can be reached again, so the rest of the text need not be
        // read.
        if (!any) return false;
        now.swap(next);
    }
    return now[n] != 0;
}

// A pattern without '/' is tried on each part of the path, so "build" excludes "src/build/x.o".
// One with '/' is tried on the path and the folders above it: "src/gen" excludes "src/gen/a.c" at
// its second prefix.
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
                // With npos the match above has just tried the full path. The loop must stop here,
                // because npos + 1 wraps to 0 and the search would start over.
                if (end == std::string::npos) break;
            }
        }
    }
    return false;
}

// -------------------------------------------------------------- progress --

namespace {
bool stderrIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}
}  // namespace

std::string humanBytes(std::uint64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// Whether to draw is settled once here. lastDraw_ begins at the start time, so add() draws nothing
// during the first 100 ms.
Progress::Progress(ProgressMode mode, std::string label, std::uint64_t total)
    : enabled_(mode == ProgressMode::Force || (mode == ProgressMode::Auto && stderrIsTerminal())),
      label_(std::move(label)),
      total_(total),
      start_(std::chrono::steady_clock::now()),
      lastDraw_(start_) {}

// finish() clears enabled_, so after an explicit call this one does nothing. When an exception
// unwinds, it ends the bar's line before the error message is printed.
Progress::~Progress() { finish(); }

void Progress::add(std::uint64_t bytes) {
    done_ += bytes;
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // Redrawing at most every 100 ms keeps many small blocks from flooding the terminal; done_ has
    // already been counted, so no bytes are lost between draws.
    if (now - lastDraw_ >= std::chrono::milliseconds(100)) {
        lastDraw_ = now;
        draw(false);
    }
}

void Progress::finish() {
    if (!enabled_) return;
    draw(true);
    std::cerr << '\n';
    enabled_ = false;
}

void Progress::draw(bool final) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? double(done_) / seconds : 0;
    // A total of 0 shows as complete, and more bytes than announced stay at 100%, which also keeps
    // `filled` within the bar's width.
    const double fraction = total_ ? std::min(1.0, double(done_) / double(total_)) : 1.0;
    constexpr int kWidth = 24;
    const int filled = int(fraction * kWidth);
    std::string bar(std::size_t(filled), '#');
    bar.resize(kWidth, '-');
    char left[32] = "";
    // total_ > done_ must hold before the unsigned subtraction below, which would wrap otherwise.
    // 125 seconds left print as "2:05 left".
    if (!final && rate > 0 && total_ > done_) {
        const long secs = long(double(total_ - done_) / rate);
        std::snprintf(left, sizeof left, "  %ld:%02ld left", secs / 60, secs % 60);
    } else if (final) {
        std::snprintf(left, sizeof left, "  %.1f s", seconds);
    }
    // The carriage return draws over the previous line, and the spaces at the end cover what a
    // slightly longer one left behind.
    std::cerr << '\r' << label_ << " [" << bar << "] " << int(fraction * 100) << "%  "
              << humanBytes(done_) << " / " << humanBytes(total_) << "  "
              << humanBytes(std::uint64_t(rate)) << "/s" << left << "   " << std::flush;
}

// Joins the block forms present in the entry, as in "stored+LZ". The result is empty when the
// entry's chain has not been read or counts no block of these forms.
std::string formsOf(const inspect::EntryInfo& entry) {
    if (entry.deletedMarker()) return "deleted";
    bool seen[3] = {false, false, false};
    if (entry.chain) {
        seen[0] = entry.chain->stored > 0;
        seen[1] = entry.chain->lz > 0;
        seen[2] = entry.chain->audio > 0;
    }
    const char* names[3] = {"stored", "LZ", "audio"};
    std::string forms;
    for (int i = 0; i < 3; ++i) {
        if (!seen[i]) continue;
        if (!forms.empty()) forms += '+';
        forms += names[i];
    }
    return forms;
}

}  // namespace zem::cli
