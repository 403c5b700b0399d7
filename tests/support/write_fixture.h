// What the tests of writing share: a fresh folder with a target name and
// the temporary name beside it, every handle a test left open closed
// afterwards, a write through one handle, and the counts that tell whether
// anything was left open or allocated.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/temp_dir.h"

namespace zem::test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text);

// Writes `text` through a new handle and closes it: -1 when the open fails,
// else zemClose's result (0 or 1).
int writeAndClose(const std::string& name, std::uint32_t flags, const std::string& text);

// Handles occupied in the handle table, counted under the global lock.
std::size_t occupiedSlots();

// Checks that every file `faults` saw opened was closed and every block it
// saw allocated was released, but for the blocks in `kept`.
void expectNothingLeft(const FaultInjector& faults, std::initializer_list<const void*> kept = {});

class WriteFixture : public ::testing::Test {
protected:
    void TearDown() override;  // closes every handle left open

    Bytes targetBytes() const { return readFile(target); }
    Bytes tempBytes() const { return readFile(temp); }
    bool tempExists() const;

    TempDir dir;
    std::string target = dir.file("target.bin");
    std::string temp = target + ".tmp";
};

}  // namespace zem::test
