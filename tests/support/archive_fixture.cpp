#include "support/archive_fixture.h"

#include <gtest/gtest.h>

namespace zem::test {

writer::EntrySource entry(const std::string& name, std::size_t size, std::uint64_t fileTime) {
    writer::EntrySource e;
    e.name = name;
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
    EXPECT_TRUE(result.ok) << result.error;
    return path;
}

KeyedArchive::KeyedArchive(const std::string& path, bool keyed) : object_(zemCreate(path.c_str())) {
    EXPECT_NE(object_, nullptr) << path;
    if (object_ && keyed) {
        EXPECT_TRUE(object_->SetKeys(kWord0, kWord1));
    }
}

KeyedArchive::~KeyedArchive() {
    if (object_) object_->Release();
}

std::uint32_t KeyedArchive::release() {
    std::uint32_t count = object_->Release();
    object_ = nullptr;
    return count;
}

}  // namespace zem::test
