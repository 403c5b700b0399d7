#include "support/write_fixture.h"

#include <filesystem>

#include "core/state.h"
#include "zem.h"

namespace zem::test {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

int writeAndClose(const std::string& name, std::uint32_t flags, const std::string& text) {
    const std::int32_t h = zemOpenWrite(name.c_str(), flags);
    if (h < 0) return -1;
    EXPECT_EQ(zemWrite(h, text.data(), std::uint32_t(text.size())), std::int32_t(text.size()));
    return zemClose(h) ? 1 : 0;
}

std::size_t occupiedSlots() {
    LockGuard lock;
    std::size_t n = 0;
    for (std::size_t i = 0; i < state().handles.length(); ++i)
        n += state().handles.find(std::int32_t(i)) != nullptr;
    return n;
}

void expectNothingLeft(const FaultInjector& faults, std::initializer_list<const void*> kept) {
    EXPECT_EQ(faults.openFiles(), 0u) << "a file was left open";
    EXPECT_EQ(faults.liveBlocks(kept), 0u) << "a block was left allocated";
}

void WriteFixture::TearDown() {
    for (std::size_t i = 0; i < state().handles.length(); ++i) zemClose(std::int32_t(i));
}

bool WriteFixture::tempExists() const { return std::filesystem::exists(temp); }

}  // namespace zem::test
