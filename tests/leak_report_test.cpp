// The unload report: its text for given counters, and the whole path through
// the real shared library, which a host loads, leaves objects in it and
// unloads.  Also checks that the shared library exports zem names only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "core/state.h"
#include "support/archive_fixture.h"
#include "support/fault_injection.h"
#include "support/temp_dir.h"
#include "support/tool_run.h"

namespace zem {
namespace {

// A box is the caption followed by one line for each counter that is not zero, references before
// objects. The count 1 is part of these two lines, so cases with other counts spell their line
// out.
const std::string kCaption = "Zem_read error message\n";
const std::string kReferences = "Not released:  1  reference(s) of Zem_read.\n";
const std::string kObjects = "Not released:  1  Zem_read(s).\n";

// With the flag on, a counter of 0 adds no line but -1 does: {-1, 0} gives the caption and the
// references line alone. With the flag off, even counts of 3 and 2 show nothing.
TEST(LeakReportTest, TextFollowsTheCounters) {
    const struct {
        const char* label;
        bool flag;
        std::int32_t references, objects;
        std::string box;  // "" when no box is shown
    } cases[] = {
        {"flag off", false, 3, 2, ""},
        {"nothing left", true, 0, 0, ""},
        {"one of each", true, 1, 1, kCaption + kReferences + kObjects},
        {"objects only", true, 0, 2, kCaption + "Not released:  2  Zem_read(s).\n"},
        {"negative", true, -1, 0, kCaption + "Not released:  -1  reference(s) of Zem_read.\n"},
    };
    for (const auto& c : cases) {
        LeakCounters counters;
        counters.references = c.references;
        counters.objects = c.objects;
        counters.reportFlag = c.flag;
        // Made anew for each case, so that messages holds only the boxes of this one call.
        test::FaultInjector faults;
        showLeakReport(counters);
        if (c.box.empty()) {
            EXPECT_TRUE(faults.messages.empty()) << c.label;
        } else {
            // ASSERT, since the next line reads messages[0], which must exist.
            ASSERT_EQ(faults.messages.size(), 1u) << c.label;
            EXPECT_EQ(faults.messages[0], c.box) << c.label;
        }
    }
}

std::string hostProgram(const std::string& name) {
    return std::string(ZEM_HOST_PROGRAM_DIR) + "/" + name + ZEM_EXECUTABLE_SUFFIX;
}

// The host runs as a child process, so the library is loaded and unloaded there and its report is
// read back from the child's stderr.
TEST(LeakReportTest, UnloadingTheSharedLibraryShowsTheReport) {
    test::TempDir dir;
    std::string archive = test::writeArchive(dir, "data.kvr", {test::entry("a.txt", 10)});
    const struct {
        const char* which;
        std::string report;
    } cases[] = {
        {"unreleased", kCaption + kReferences + kObjects},
        {"addref-release", kCaption + kReferences + kObjects},
        {"two-one-released", kCaption + kReferences + kObjects},
        {"released", ""},
        {"off", ""},
        {"failed-creates", ""},
    };
    for (const auto& c : cases) {
        const int status =
            test::runProgram(hostProgram("leak_host"), {ZEM_SHARED_LIBRARY_PATH, archive, c.which},
                             dir.file("stdout.txt"), dir.file("stderr.txt"));
        EXPECT_EQ(status, 0) << c.which;
        auto report = test::readFile(dir.file("stderr.txt"));
        // The whole of stderr is compared, so a case with an empty report also fails on any other
        // output there.
        EXPECT_EQ(std::string(report.begin(), report.end()), c.report) << c.which;
    }
}

TEST(SharedLibraryTest, ExportsOnlyZemNames) {
#ifdef _WIN32
    GTEST_SKIP() << "the export table is checked on the POSIX build";
#else
    // -D reads the dynamic symbol table, and --defined-only drops imports, whose lines have no
    // address and would shift the three fields read below.
    std::string command = "nm -D --defined-only '" + std::string(ZEM_SHARED_LIBRARY_PATH) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        std::istringstream line(buffer);
        std::string address, type, name;
        line >> address >> type >> name;
        if (type == "A") continue;  // absolute symbols the linker defines
        // rfind from position 0 can match only at the start, which makes this a case-sensitive
        // prefix test: zemOpen gives 0, a mangled C++ name starting with _Z gives npos.
        EXPECT_EQ(name.rfind("zem", 0), 0u) << "exported: " << name << " (" << type << ")";
        names.insert(name);
    }
    // pclose returns the command's exit status, so an nm that is absent or fails is reported as
    // such.
    ASSERT_EQ(pclose(pipe), 0) << command;
    // The prefix test passes on an empty list, so these names must also be present; further zem
    // names are allowed.
    for (const char* expected :
         {"zemOpen", "zemClose", "zemRead", "zemSeek", "zemGetTime", "zemDelete",
          "zemSetZemFirstForce", "zemCreate", "zemDumpMemoryLeaks"})
        EXPECT_EQ(names.count(expected), 1u) << expected;
#endif
}

}  // namespace
}  // namespace zem
