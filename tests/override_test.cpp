// Override archives: zemCreateOverride puts a patch or mod ahead of every
// archive registered before it, whenever it is registered.
#include <gtest/gtest.h>

#include <string>

#include "support/archive_fixture.h"
#include "zem.h"

namespace zem {
namespace {

using test::entry;
using test::KeyedArchive;
using test::TempDir;

// The size of what an archive-first zemOpen finds for `name`, or -1.
std::int32_t sizeFound(const char* name) {
    const std::int32_t handle = zemOpen(name, true);
    if (handle < 0) return -1;
    // Seeking to the end returns the entry's size. Each test gives same-named entries different
    // sizes, so the number tells which archive answered.
    const std::int32_t size = zemSeek(handle, 0, 2);
    zemClose(handle);
    return size;
}

// Creates the override and sets its keys in a second step, since lookups pass over it until then.
// The caller has to release the result, which is null if creation failed.
Zem_read* keyedOverride(const std::string& path) {
    Zem_read* archive = zemCreateOverride(path.c_str());
    EXPECT_NE(archive, nullptr) << path;
    // EXPECT_NE records a failure but does not stop, so this check keeps a null archive from the
    // key call.
    if (archive) {
        EXPECT_TRUE(zemArchiveSetKeys(archive, test::kWord0, test::kWord1));
    }
    return archive;
}

TEST(OverrideArchive, LatestOverrideWinsAndStopsWinningWhenReleased) {
    TempDir dir;
    KeyedArchive base(
        test::writeArchive(dir, "base.zem", {entry("a.txt", 10), entry("b.txt", 11)}));
    ASSERT_EQ(sizeFound("a.txt"), 10);

    // Stored in upper case and looked up in lower case: an override must hide the base entry
    // whatever the case of its name.
    Zem_read* patch = keyedOverride(test::writeArchive(dir, "patch.zem", {entry("A.TXT", 20)}));
    EXPECT_EQ(sizeFound("a.txt"), 20);
    EXPECT_EQ(sizeFound("b.txt"), 11) << "names the patch lacks still come from the base";

    // An ordinary archive registered later goes behind the override.
    KeyedArchive late(
        test::writeArchive(dir, "late.zem", {entry("a.txt", 30), entry("c.txt", 31)}));
    EXPECT_EQ(sizeFound("a.txt"), 20);
    EXPECT_EQ(sizeFound("c.txt"), 31);

    // The newer override goes ahead of the older one, so a.txt goes from 20 to 40.
    Zem_read* mod = keyedOverride(test::writeArchive(dir, "mod.zem", {entry("a.txt", 40)}));
    EXPECT_EQ(sizeFound("a.txt"), 40);

    EXPECT_EQ(zemArchiveRelease(mod), 0u);
    EXPECT_EQ(sizeFound("a.txt"), 20);
    EXPECT_EQ(zemArchiveRelease(patch), 0u);
    // 10 and not 30: late.zem is still registered, but behind base.zem.
    EXPECT_EQ(sizeFound("a.txt"), 10);
}

TEST(OverrideArchive, UnkeyedOrMissingOverrideChangesNothing) {
    TempDir dir;
    KeyedArchive base(test::writeArchive(dir, "base.zem", {entry("a.txt", 10)}));
    EXPECT_EQ(zemCreateOverride(dir.file("none.zem").c_str()), nullptr);
    EXPECT_EQ(zemCreateOverride(nullptr), nullptr);

    Zem_read* unkeyed =
        zemCreateOverride(test::writeArchive(dir, "patch.zem", {entry("a.txt", 20)}).c_str());
    // Creation succeeds without keys; only the lookup below shows that they are lacking.
    ASSERT_NE(unkeyed, nullptr);
    EXPECT_EQ(sizeFound("a.txt"), 10) << "an override is searched only once keyed";
    EXPECT_EQ(zemArchiveRelease(unkeyed), 0u);
}

}  // namespace
}  // namespace zem
