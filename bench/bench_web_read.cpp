// The native half of the web module's read benchmark (web/bench/read.mjs):
// every entry of one archive read whole through the library, as the module
// reads them (zem.js's read: open, size, one buffer, close), from memory as
// the module holds it, so that the two sides do the same work.  The archive
// is ZEM_BENCH_ARCHIVE, packed by the script; its key words are 0,0.  A run
// without it measures nothing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zem.h"

namespace {

bool collect(const char* name, std::uint32_t, bool inArchive, void* context) {
    if (inArchive) static_cast<std::vector<std::string>*>(context)->push_back(name);
    return true;
}

void BM_NativeReadWholeArchive(benchmark::State& state) {
    const char* path = std::getenv("ZEM_BENCH_ARCHIVE");
    std::vector<char> bytes;
    if (path) {
        std::ifstream file(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    Zem_read* archive =
        bytes.empty() ? nullptr : zemCreateFromMemory(bytes.data(), bytes.size(), nullptr, nullptr);
    if (!archive || !archive->SetKeys(0, 0)) {
        state.SkipWithError("ZEM_BENCH_ARCHIVE names no archive readable with keys 0,0");
        if (archive) archive->Release();
        return;
    }
    std::vector<std::string> names;
    zemListFolder("", true, collect, &names);
    std::vector<unsigned char> buffer;
    std::int64_t decoded = 0;
    for (auto _ : state) {
        for (const std::string& name : names) {
            const std::int32_t handle = zemOpen(name.c_str(), true);
            const std::int32_t size = zemSeek(handle, 0, 2);
            zemSeek(handle, 0, 0);
            buffer.resize(size > 0 ? std::size_t(size) : 1);
            std::int32_t got = 0;
            for (std::int32_t n; got < size && (n = zemRead(handle, buffer.data() + got,
                                                            std::uint32_t(size - got))) > 0;)
                got += n;
            if (got != size) state.SkipWithError(("cannot read " + name).c_str());
            zemClose(handle);
            decoded += got;
        }
    }
    state.SetBytesProcessed(decoded);
    archive->Release();
}

}  // namespace

BENCHMARK(BM_NativeReadWholeArchive)->Unit(benchmark::kMillisecond);
