// Hosts call the library from threads with small stacks: a read of an
// archive entry that decodes whole blocks, and an open for writing that
// copies the old content, run on a thread of 32 KiB of stack.  Buffers of
// that size live with the handle or come from the heap, never from the
// caller's stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/archive_fixture.h"
#include "support/temp_dir.h"
#include "zem.h"

#ifndef _WIN32
#include <pthread.h>

#include <climits>
#endif

namespace zem {
namespace {

#ifndef _WIN32
// Runs `work` on a new thread with `stackBytes` of stack and waits for it.
void runWithStack(std::size_t stackBytes, std::function<void()> work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* w) -> void* {
                      (*static_cast<std::function<void()>*>(w))();
                      return nullptr;
                  },
                  &work),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}
#endif

TEST(SmallStack, ReadsAndWriteOpensFitIn32KiB) {
#ifdef _WIN32
    GTEST_SKIP() << "the thread's stack size is set through pthreads";
#else
    test::TempDir dir;
    const writer::EntrySource entry = test::entry("big.bin", 100000);
    test::KeyedArchive archive(test::writeArchive(dir, "stack.kvr", {entry}, true));
    const std::string target = dir.file("save.dat");
    dir.write("save.dat", test::patternBytes(200000));

    std::vector<std::uint8_t> got(entry.bytes.size());
    std::int32_t whole = -1, piece = -1, written = -1;
    bool closed = false;
    runWithStack(std::max<std::size_t>(PTHREAD_STACK_MIN, 32768), [&] {
        const std::int32_t h = zemOpen("big.bin", true);
        whole = zemRead(h, got.data(), std::uint32_t(got.size()));
        zemSeek(h, 32768, 0);
        piece = zemRead(h, got.data() + 32768, 1000);
        zemClose(h);
        const std::int32_t w = zemOpenWrite(target.c_str(), ZEM_WRITE_VIA_TEMP);
        written = zemWrite(w, "new", 3);
        closed = zemClose(w);
    });
    EXPECT_EQ(whole, std::int32_t(got.size()));
    EXPECT_EQ(piece, 1000);
    EXPECT_EQ(got, entry.bytes);
    EXPECT_EQ(written, 3);
    EXPECT_TRUE(closed);
    const std::vector<std::uint8_t> saved = test::readFile(target);
    ASSERT_EQ(saved.size(), 200000u);
    EXPECT_EQ(std::memcmp(saved.data(), "new", 3), 0);
#endif
}

}  // namespace
}  // namespace zem
