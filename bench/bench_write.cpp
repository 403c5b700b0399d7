// Writing and text conversion against their plain baselines.
//
// Write: 64 MiB written in 64 KiB or 1 MiB requests to a file in the system's
// temporary directory, through zemOpenWrite/zemWrite/zemClose and through
// open/write/close; both truncate the file at open and neither syncs.
//
// Text: zemBin2Text on a 64 MiB text of short CRLF lines against memcpy of
// the same size.  The conversion works in place, so every iteration first
// restores its work buffer from the original; the memcpy baseline does the
// same restoring copy before its own copy, and CopyOnly measures the
// restoring copy alone, so that the cost of each can be told apart.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zem.h"

namespace {

constexpr std::size_t kTotal = 64u << 20;

const std::vector<std::uint8_t>& payload() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kTotal);
        std::mt19937 rng(1);
        for (auto& x : b) x = std::uint8_t(rng());
        return b;
    }();
    return bytes;
}

std::string outputName() {
    static const std::string name =
        (std::filesystem::temp_directory_path() / ("zem-bench-write-" + std::to_string(getpid())))
            .string();
    return name;
}

void ZemWrite(benchmark::State& state) {
    const std::uint32_t chunk = std::uint32_t(state.range(0));
    const std::uint8_t* data = payload().data();
    const std::string name = outputName();
    for (auto _ : state) {
        std::int32_t h = zemOpenWrite(name.c_str(), ZEM_WRITE_TRUNCATE);
        for (std::size_t at = 0; at < kTotal; at += chunk)
            if (zemWrite(h, data + at, chunk) != std::int32_t(chunk))
                state.SkipWithError("zemWrite failed");
        zemClose(h);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTotal));
    std::filesystem::remove(name);
}

void PosixWrite(benchmark::State& state) {
    const std::size_t chunk = std::size_t(state.range(0));
    const std::uint8_t* data = payload().data();
    const std::string name = outputName();
    for (auto _ : state) {
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        for (std::size_t at = 0; at < kTotal; at += chunk)
            if (::write(fd, data + at, chunk) != ssize_t(chunk))
                state.SkipWithError("write failed");
        ::close(fd);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kTotal));
    std::filesystem::remove(name);
}

BENCHMARK(ZemWrite)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PosixWrite)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lines of 10 to 70 printable characters, each ended by CR LF.
const std::vector<std::uint8_t>& crlfText() {
    static const std::vector<std::uint8_t> text = [] {
        std::vector<std::uint8_t> t;
        t.reserve(kTotal);
        std::mt19937 rng(2);
        while (t.size() < kTotal) {
            std::size_t line = 10 + rng() % 61;
            for (std::size_t i = 0; i < line; ++i) t.push_back(std::uint8_t(' ' + rng() % 95));
            t.push_back('\r');
            t.push_back('\n');
        }
        t.resize(kTotal);
        return t;
    }();
    return text;
}

void Bin2Text(benchmark::State& state) {
    const auto& text = crlfText();
    std::vector<std::uint8_t> work(text.size());
    for (auto _ : state) {
        std::memcpy(work.data(), text.data(), text.size());
        benchmark::DoNotOptimize(zemBin2Text(work.data(), std::uint32_t(work.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void Memcpy(benchmark::State& state) {
    const auto& text = crlfText();
    std::vector<std::uint8_t> work(text.size()), out(text.size());
    for (auto _ : state) {
        std::memcpy(work.data(), text.data(), text.size());
        std::memcpy(out.data(), work.data(), work.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void CopyOnly(benchmark::State& state) {
    const auto& text = crlfText();
    std::vector<std::uint8_t> work(text.size());
    for (auto _ : state) {
        std::memcpy(work.data(), text.data(), text.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

BENCHMARK(Bin2Text)->Unit(benchmark::kMillisecond);
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(CopyOnly)->Unit(benchmark::kMillisecond);

}  // namespace
