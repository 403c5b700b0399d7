// zem_sample: the main job's sample run.  It writes a fixed tree of text,
// binary and WAV files, reads every file back through the library's handle
// interface (zemOpen, zemRead, zemSeek, zemGetTime, zemClose) in several
// request patterns, checks every byte against what it wrote, and prints the
// sizes and the read throughput.
//
//   zem_sample [--out DIR]
//
// With --out the tree is written to DIR and kept (later steps of the main job
// work on it); without, it lives in a temporary directory removed at the end.
// The contents depend on nothing but this file, so every run and every
// machine produces the same bytes.  Exit status 0 when every check held.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "zem.h"

namespace fs = std::filesystem;

namespace {

enum class Kind { Text, Binary, Wave };

struct SampleFile {
    const char* name;  // relative, '/' separated
    Kind kind;
    std::size_t size;  // bytes for text and binary; milliseconds of sound for WAV
    std::uint32_t seed;
    std::uint16_t channels = 1;
    std::uint32_t sampleRate = 22050;
};

// Sizes chosen around the library's 32,768-byte read window: empty, one byte,
// exactly one window, one past it, two windows, and files of many windows.
const SampleFile kTree[] = {
    {"readme.txt", Kind::Text, 1800, 1},
    {"empty.txt", Kind::Text, 0, 2},
    {"scripts/level01.txt", Kind::Text, 40000, 3},
    {"scripts/dialog.txt", Kind::Text, 150000, 4},
    {"data/tiny.bin", Kind::Binary, 1, 5},
    {"data/window.bin", Kind::Binary, 32768, 6},
    {"data/window_plus_one.bin", Kind::Binary, 32769, 7},
    {"data/table.bin", Kind::Binary, 65536, 8},
    {"data/map.bin", Kind::Binary, 100000, 9},
    {"data/textures.bin", Kind::Binary, 6u << 20, 10},
    {"sound/beep.wav", Kind::Wave, 500, 11, 1, 22050},
    {"sound/music.wav", Kind::Wave, 8000, 12, 2, 44100},
};

// A small deterministic generator (xorshift32); std::mt19937 would do as
// well, but this keeps the bytes independent of the standard library.
class Pattern {
public:
    explicit Pattern(std::uint32_t seed) : x_(seed * 2654435761u + 0x9E3779B9u) {}
    std::uint32_t next() {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;
        return x_;
    }

private:
    std::uint32_t x_;
};

// Lines of made-up words with CRLF endings, as text data files often have.
std::vector<std::uint8_t> makeText(std::size_t size, std::uint32_t seed) {
    static const char* const kWords[] = {"the", "gate",  "opens",  "north", "river", "stone",
                                         "key", "guard", "sleeps", "light", "tower", "of",
                                         "and", "door",  "ember",  "quiet", "road",  "map"};
    Pattern random(seed);
    std::vector<std::uint8_t> text;
    text.reserve(size);
    std::size_t column = 0;
    while (text.size() < size) {
        const char* word = kWords[random.next() % std::size(kWords)];
        std::string piece = column == 0 ? word : std::string(" ") + word;
        if (column + piece.size() > 72) piece = "\r\n";
        for (char c : piece) text.push_back(std::uint8_t(c));
        column = piece == "\r\n" ? 0 : column + piece.size();
    }
    text.resize(size);
    return text;
}

std::vector<std::uint8_t> makeBinary(std::size_t size, std::uint32_t seed) {
    Pattern random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = std::uint8_t(random.next() >> 24);
    return bytes;
}

void putLe16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}
void putLe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    putLe16(out, std::uint16_t(v));
    putLe16(out, std::uint16_t(v >> 16));
}
void putTag(std::vector<std::uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(tag[i]));
}

// A 16-bit PCM RIFF/WAVE file: a chord with a little noise, so that neither
// silence nor a pure tone makes the data unusually regular.
std::vector<std::uint8_t> makeWave(const SampleFile& file) {
    const std::uint32_t frames = std::uint32_t(file.size * file.sampleRate / 1000);
    const std::uint32_t dataBytes = frames * file.channels * 2u;
    std::vector<std::uint8_t> out;
    out.reserve(44 + dataBytes);
    putTag(out, "RIFF");
    putLe32(out, 36 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    putLe32(out, 16);
    putLe16(out, 1);  // PCM
    putLe16(out, file.channels);
    putLe32(out, file.sampleRate);
    putLe32(out, file.sampleRate * file.channels * 2u);
    putLe16(out, std::uint16_t(file.channels * 2u));
    putLe16(out, 16);
    putTag(out, "data");
    putLe32(out, dataBytes);
    Pattern noise(file.seed);
    const double pi = 3.14159265358979323846;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = double(i) / file.sampleRate;
        for (std::uint16_t c = 0; c < file.channels; ++c) {
            double v = 0.45 * std::sin(2 * pi * 440.0 * t) +
                       0.25 * std::sin(2 * pi * (554.37 + 110.0 * c) * t) +
                       0.02 * (double(noise.next() >> 16) / 32768.0 - 1.0);
            putLe16(out, std::uint16_t(std::int16_t(std::lround(v * 32767.0))));
        }
    }
    return out;
}

std::vector<std::uint8_t> contentsOf(const SampleFile& file) {
    switch (file.kind) {
        case Kind::Text:
            return makeText(file.size, file.seed);
        case Kind::Binary:
            return makeBinary(file.size, file.seed);
        case Kind::Wave:
            return makeWave(file);
    }
    return {};
}

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Text:
            return "text";
        case Kind::Binary:
            return "binary";
        case Kind::Wave:
            return "wav";
    }
    return "?";
}

bool writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out.flush());
}

// Collects failures; the run goes on so that one report lists all of them.
struct Checker {
    int failures = 0;
    template <typename... Args>
    void fail(const char* format, Args... args) {
        std::fprintf(stderr, "FAIL: ");
        std::fprintf(stderr, format, args...);
        std::fprintf(stderr, "\n");
        ++failures;
    }
};

// Reads from the handle's position to the end in requests of `request` bytes
// (or, with request 0, of irregular sizes) and compares with `expected` from
// `from` on.  Returns the bytes read, or -1 after reporting a failure.
long long readToEnd(std::int32_t handle, const std::vector<std::uint8_t>& expected,
                    std::size_t from, std::uint32_t request, std::vector<std::uint8_t>& buffer,
                    Checker& check, const char* name) {
    Pattern sizes(std::uint32_t(from) + 77);
    std::size_t position = from;
    for (;;) {
        std::uint32_t n = request != 0 ? request : 1 + sizes.next() % 100000;
        if (buffer.size() < n) buffer.resize(n);
        std::int32_t got = zemRead(handle, buffer.data(), n);
        if (got < 0) {
            check.fail("%s: zemRead(%u) at %zu returned %d", name, n, position, got);
            return -1;
        }
        std::size_t want = std::min<std::size_t>(n, expected.size() - position);
        if (std::size_t(got) != want) {
            check.fail("%s: zemRead(%u) at %zu returned %d, expected %zu", name, n, position, got,
                       want);
            return -1;
        }
        if (got == 0) return (long long)(position - from);
        if (std::memcmp(buffer.data(), expected.data() + position, std::size_t(got)) != 0) {
            check.fail("%s: bytes differ in the %d bytes read at %zu", name, got, position);
            return -1;
        }
        position += std::size_t(got);
    }
}

// Seeks with every origin to places around the windows and checks what a
// short read there returns.
void checkSeeks(std::int32_t handle, const std::vector<std::uint8_t>& expected,
                std::vector<std::uint8_t>& buffer, Checker& check, const char* name) {
    const auto size = std::int32_t(expected.size());
    if (zemSeek(handle, 0, 2) != size) check.fail("%s: seek to the end is not %d", name, size);
    if (zemSeek(handle, 1, 2) != -1) check.fail("%s: seek past the end succeeded", name);
    if (zemSeek(handle, -1, 0) != -1) check.fail("%s: seek before the start succeeded", name);

    Pattern random(std::uint32_t(size) + 5);
    std::vector<std::int32_t> targets = {0, size / 2, size};
    for (std::int32_t edge : {32767, 32768, 32769, 65535, 65536, 65537})
        if (edge <= size) targets.push_back(edge);
    for (int i = 0; i < 16 && size > 0; ++i)
        targets.push_back(std::int32_t(random.next() % std::uint32_t(size)));

    std::int32_t position = 0;
    zemSeek(handle, 0, 0);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::int32_t target = targets[i];
        // Alternate the origins: from the start, from here, from the end.
        std::int32_t got;
        switch (i % 3) {
            case 0:
                got = zemSeek(handle, target, 0);
                break;
            case 1:
                got = zemSeek(handle, target - position, 1);
                break;
            default:
                got = zemSeek(handle, target - size, 2);
                break;
        }
        if (got != target) {
            check.fail("%s: seek to %d (origin %zu) returned %d", name, target, i % 3, got);
            return;
        }
        const std::uint32_t n = 1 + random.next() % 70000;
        if (buffer.size() < n) buffer.resize(n);
        const std::int32_t read = zemRead(handle, buffer.data(), n);
        const std::size_t want = std::min<std::size_t>(n, std::size_t(size - target));
        if (read < 0 || std::size_t(read) != want ||
            std::memcmp(buffer.data(), expected.data() + target, want) != 0) {
            check.fail("%s: %u-byte read after seeking to %d is wrong", name, n, target);
            return;
        }
        position = target + read;
    }
}

struct Result {
    std::size_t bytes = 0;
    double seconds = 0;
};

// One file: open (half of the files by their backslash-separated name, as
// hosts written for Windows pass them), read it whole in three request
// patterns, seek around, check the time stamp, close.
Result checkFile(const fs::path& root, const SampleFile& file,
                 const std::vector<std::uint8_t>& expected, bool backslashes,
                 std::vector<std::uint8_t>& buffer, Checker& check) {
    std::string name = (root / fs::path(file.name)).string();
    if (backslashes) std::replace(name.begin(), name.end(), '/', '\\');

    Result result;
    const std::int32_t handle = zemOpen(name.c_str(), false);
    if (handle < 0) {
        check.fail("%s: zemOpen failed", file.name);
        return result;
    }
    const auto started = std::chrono::steady_clock::now();
    for (std::uint32_t request : {4096u, 65536u, 0u}) {
        if (zemSeek(handle, 0, 0) != 0) check.fail("%s: seek to the start failed", file.name);
        const long long got = readToEnd(handle, expected, 0, request, buffer, check, file.name);
        if (got < 0) break;
        result.bytes += std::size_t(got);
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    checkSeeks(handle, expected, buffer, check, file.name);

    // Written moments ago: the FILETIME lies after 2020-01-01.
    ZemFileTime time{};
    const std::uint64_t jan2020 = 132223104000000000ull;
    if (!zemGetTime(handle, &time, false))
        check.fail("%s: zemGetTime failed", file.name);
    else if ((std::uint64_t(time.highDateTime) << 32 | time.lowDateTime) < jan2020)
        check.fail("%s: zemGetTime returned a time before 2020", file.name);

    if (!zemClose(handle)) check.fail("%s: zemClose failed", file.name);
    return result;
}

fs::path makeTempRoot() {
    std::random_device entropy;
    for (;;) {
        fs::path path = fs::temp_directory_path() / ("zem-sample-" + std::to_string(entropy()));
        if (fs::create_directory(path)) return path;
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path root;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            root = fs::absolute(argv[++i]);
            keep = true;
        } else {
            std::fprintf(stderr, "usage: zem_sample [--out DIR]\n");
            return 2;
        }
    }
    try {
        if (root.empty()) root = makeTempRoot();
        fs::create_directories(root);
    } catch (const fs::filesystem_error& e) {
        std::fprintf(stderr, "zem_sample: %s\n", e.what());
        return 1;
    }

    Checker check;
    std::vector<std::uint8_t> buffer;
    std::size_t totalBytes = 0, totalRead = 0;
    double totalSeconds = 0;
    std::printf("sample tree in %s\n", root.string().c_str());
    std::printf("%-26s %-7s %10s %12s\n", "file", "kind", "bytes", "read MiB/s");
    for (std::size_t i = 0; i < std::size(kTree); ++i) {
        const SampleFile& file = kTree[i];
        const std::vector<std::uint8_t> bytes = contentsOf(file);
        if (!writeFile(root / fs::path(file.name), bytes)) {
            check.fail("%s: cannot write the sample file", file.name);
            continue;
        }
        Result r = checkFile(root, file, bytes, i % 2 == 1, buffer, check);
        totalBytes += bytes.size();
        totalRead += r.bytes;
        totalSeconds += r.seconds;
        if (r.seconds > 0 && r.bytes > 0)
            std::printf("%-26s %-7s %10zu %12.1f\n", file.name, kindName(file.kind), bytes.size(),
                        double(r.bytes) / r.seconds / (1 << 20));
        else
            std::printf("%-26s %-7s %10zu %12s\n", file.name, kindName(file.kind), bytes.size(),
                        "-");
    }
    std::printf("%zu files, %zu bytes; %zu bytes read back and checked", std::size(kTree),
                totalBytes, totalRead);
    if (totalSeconds > 0)
        std::printf(" at %.1f MiB/s", double(totalRead) / totalSeconds / (1 << 20));
    std::printf("\n");

    if (!keep) {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    if (check.failures != 0) {
        std::printf("sample run FAILED: %d check(s) did not hold\n", check.failures);
        return 1;
    }
    std::printf("sample run passed: every byte matched\n");
    return 0;
}
