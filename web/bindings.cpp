// The C side of the web module: what web/zem.js calls besides the functions
// of zem.h, which it calls directly.  Only zem.h is used, as any host would.
//
// Each function hands JavaScript one block of the wasm heap, allocated with
// malloc, which zem.js copies out of once and frees with free; nothing here
// keeps memory between calls.  Failures come back as null with a reason code
// (enum WebFailure), which zem.js turns into an Error's message.
#include <emscripten/emscripten.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zem.h"

namespace {

// Why a call gave null; zem.js holds the matching messages.
enum WebFailure : int32_t {
    kNoFailure = 0,
    kOutOfMemory = 1,
    kListingFailed = 2,  // an archive's names could not be read
    kNoEntry = 3,        // no entry of that name
    kReadFailed = 4,     // the entry's bytes could not be decoded
    kTooLarge = 5,       // an entry of 2 GiB or more
};

struct Listed {
    std::string name;
    std::uint32_t size = 0;
};

struct Listing {
    std::vector<Listed> entries;
    bool outOfMemory = false;
};

// zemListFolder's callback; nothing may throw through the library.
bool collect(const char* name, std::uint32_t size, bool inArchive, void* context) {
    auto& listing = *static_cast<Listing*>(context);
    if (!inArchive) return true;
    try {
        listing.entries.push_back({name, size});
        return true;
    } catch (...) {
        listing.outOfMemory = true;
        return false;
    }
}

// An archive entry's handle for `name`, or -1 when no archive holds it.
// The module's disk is Emscripten's in-memory file system, whose working
// folder zem.js leaves empty, but zemOpen falls back to the disk for a name
// no archive holds, and an absolute name or one with ".." parts reaches
// the rest of that file system (/dev, /tmp).  So the name is looked up in
// the archives alone first (zemStat, archives first): any name the listing
// gives is read, whatever its form, and nothing else.  zemOpen then opens
// the entry that lookup found, as it searches the archives first.
std::int32_t openEntry(const char* name) {
    ZemStat stat{};
    if (!zemStat(name, true, &stat) || !stat.inArchive) return -1;
    return zemOpen(name, true);
}

void releaseBytes(void* bytes) { std::free(bytes); }

void put32(unsigned char*& at, std::uint32_t value) {
    std::memcpy(at, &value, 4);
    at += 4;
}

}  // namespace

extern "C" {

// Registers the archive in `bytes` (size bytes from malloc, handed over):
// the library reads its entries in place and frees the bytes with the
// archive's last reference, or before it returns null.
EMSCRIPTEN_KEEPALIVE Zem_read* zemWebCreate(unsigned char* bytes, std::uint32_t size) {
    return zemCreateFromMemory(bytes, size, releaseBytes, bytes);
}

// Every archive entry under `folder` ("" for all), as one block:
//   u32 count, then per entry: u32 size, u32 time low, u32 time high,
//   u32 name length, the name's bytes (UTF-8, no terminator)
// all little-endian, in the listing's order.  The time is the one recorded
// for the entry (zemStat reads it from the entry's records, without opening
// it); 0 without `withTimes` or when it cannot be had.
EMSCRIPTEN_KEEPALIVE unsigned char* zemWebList(const char* folder, bool withTimes,
                                               std::int32_t* failure) {
    *failure = kNoFailure;
    Listing listing;
    const bool listed = zemListFolder(folder, true, collect, &listing) >= 0;
    if (!listed || listing.outOfMemory) {
        *failure = listing.outOfMemory ? kOutOfMemory : kListingFailed;
        return nullptr;
    }
    std::size_t bytes = 4;
    for (const Listed& entry : listing.entries) bytes += 16 + entry.name.size();
    auto* block = static_cast<unsigned char*>(std::malloc(bytes));
    if (!block) {
        *failure = kOutOfMemory;
        return nullptr;
    }
    unsigned char* at = block;
    put32(at, static_cast<std::uint32_t>(listing.entries.size()));
    for (const Listed& entry : listing.entries) {
        ZemStat stat{};
        if (!withTimes || !zemStat(entry.name.c_str(), true, &stat) || !stat.inArchive)
            stat.timeLow = stat.timeHigh = 0;
        put32(at, entry.size);
        put32(at, stat.timeLow);
        put32(at, stat.timeHigh);
        put32(at, static_cast<std::uint32_t>(entry.name.size()));
        std::memcpy(at, entry.name.data(), entry.name.size());
        at += entry.name.size();
    }
    return block;
}

// The whole of the entry `name`, decoded, in a block of *size bytes (a
// block of at least one byte, so that an empty entry is not a failure).
EMSCRIPTEN_KEEPALIVE unsigned char* zemWebRead(const char* name, std::uint32_t* size,
                                               std::int32_t* failure) {
    *failure = kNoFailure;
    *size = 0;
    const std::int32_t handle = openEntry(name);
    if (handle < 0) {
        *failure = kNoEntry;
        return nullptr;
    }
    unsigned char* block = nullptr;
    const std::int32_t end = zemSeek(handle, 0, 2);
    if (end < 0 || zemSeek(handle, 0, 0) != 0) {
        *failure = end < 0 ? kTooLarge : kReadFailed;
    } else if (!(block = static_cast<unsigned char*>(std::malloc(end > 0 ? end : 1)))) {
        *failure = kOutOfMemory;
    } else {
        // zemRead delivers what it has decoded; the loop asks for the rest.
        std::uint32_t got = 0;
        const auto total = static_cast<std::uint32_t>(end);
        while (got < total) {
            const std::int32_t n = zemRead(handle, block + got, total - got);
            if (n <= 0) break;
            got += static_cast<std::uint32_t>(n);
        }
        if (got == total) {
            *size = total;
        } else {
            std::free(block);
            block = nullptr;
            *failure = kReadFailed;
        }
    }
    zemClose(handle);
    return block;
}

// Bytes of the wasm heap in use by malloc: what the module's tests watch
// across many opens and closes.
EMSCRIPTEN_KEEPALIVE std::uint32_t zemWebHeapInUse() {
    return static_cast<std::uint32_t>(mallinfo().uordblks);
}

}  // extern "C"
