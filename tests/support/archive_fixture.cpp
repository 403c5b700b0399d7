/*
 * Writes test archives through the archive writer and registers them with the library from a file,
 * a heap block or a callback reader. A test first writes its entries to a path, then builds a
 * KeyedArchive on that path, which sets the same two key words the writer used. For the heap and
 * reader sources the file is copied into a heap vector that deleteBytes frees.
 */
#include "support/archive_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace zem::test {

writer::EntrySource entry(const std::string& name, std::size_t size, std::uint64_t fileTime) {
    writer::EntrySource e;
    e.name = name;
    // Equal sizes give equal bytes whatever the name, so entries that must differ need different
    // sizes.
    e.bytes = patternBytes(size, std::uint32_t(size) + 1);
    e.fileTime = fileTime;
    return e;
}

std::string writeArchive(const TempDir& dir, const std::string& leaf,
                         const std::vector<writer::EntrySource>& entries, bool encipher) {
    writer::Options options;
    options.keys.word0 = kWord0;
    options.keys.word1 = kWord1;
    options.encipher = encipher;
    std::string path = dir.file(leaf);
    writer::WriteResult result = writer::writeArchive(path, entries, options);
    // A failed write marks the test failed but does not stop it; the path is returned either way.
    EXPECT_TRUE(result.ok) << result.error;
    return path;
}

const char* sourceName(Source source) {
    switch (source) {
        case Source::File:
            return "File";
        case Source::Memory:
            return "Memory";
        case Source::Reader:
            return "Reader";
    }
    return "?";
}

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes* readWhole(const std::string& path) {
    // A file that cannot be opened yields an empty vector, not null.
    std::ifstream in(path, std::ios::binary);
    return new Bytes(std::istreambuf_iterator<char>(in), {});
}

void deleteBytes(void* context) { delete static_cast<Bytes*>(context); }

std::int32_t readBytes(void* context, std::uint64_t offset, void* buffer, std::uint32_t length) {
    const Bytes& bytes = *static_cast<const Bytes*>(context);
    // Checked first so that the unsigned subtraction below cannot wrap. With 2500 bytes, a
    // 4096-byte read at 2000 returns 500, at 2500 returns 0, and at 2501 returns -1.
    if (offset > bytes.size()) return -1;
    const std::uint64_t n = std::min<std::uint64_t>({length, 1000, bytes.size() - offset});
    std::memcpy(buffer, bytes.data() + offset, n);
    return std::int32_t(n);
}

}  // namespace

Zem_read* createFrom(Source source, const std::string& path, bool override) {
    switch (source) {
        case Source::File:
            return (override ? zemCreateOverride : zemCreate)(path.c_str());
        case Source::Memory: {
            Bytes* bytes = readWhole(path);
            return (override ? zemCreateOverrideFromMemory : zemCreateFromMemory)(
                bytes->data(), bytes->size(), deleteBytes, bytes);
        }
        case Source::Reader: {
            Bytes* bytes = readWhole(path);
            const ZemArchiveReader reader = {bytes, bytes->size(), readBytes, deleteBytes};
            return (override ? zemCreateOverrideFromReader : zemCreateFromReader)(&reader);
        }
    }
    return nullptr;
}

KeyedArchive::KeyedArchive(const std::string& path, bool keyed, Source source)
    : object_(createFrom(source, path)) {
    EXPECT_NE(object_, nullptr) << path;
    if (object_ && keyed) {
        EXPECT_TRUE(object_->SetKeys(kWord0, kWord1));
    }
}

KeyedArchive::~KeyedArchive() {
    if (object_) object_->Release();
}

std::uint32_t KeyedArchive::release() {
    // Needs a non-null object_, so call it once at most; clearing the pointer keeps the destructor
    // from releasing again.
    std::uint32_t count = object_->Release();
    object_ = nullptr;
    return count;
}

}  // namespace zem::test
