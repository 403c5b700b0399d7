// The walk of a folder for pack, update, patch and verify (see
// folder_walk.h): each folder listed on its own, so that a folder that
// cannot be listed is known by its path, and the walk can go on past it.
#include "folder_walk.h"

#include <algorithm>
#include <cstdio>

#include "codec/format.h"
#include "failure.h"
#include "file_times.h"
#include "names.h"
#include "patterns.h"

namespace zem::cli {
namespace fs = std::filesystem;

namespace {

// Whether the file can be opened for reading; errno says why not.
bool opensForReading(const fs::path& path) {
#ifdef _WIN32
    std::FILE* file = _wfopen(path.c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    if (!file) return false;
    std::fclose(file);
    return true;
}

class Walker {
public:
    Walker(const fs::path& root, const WalkOptions& options) : root_(root), options_(options) {
        std::error_code ec;
        for (const fs::path& p : options.leaveOut) leaveOutSizes_.push_back(fs::file_size(p, ec));
    }

    FolderWalk run() {
        // The folder itself must be read: without it there is nothing to go on with.
        std::error_code ec;
        fs::directory_iterator first(root_, ec);
        if (ec) throw Failure{kExitUsage, utf8FromPath(root_) + ": " + ec.message()};
        std::vector<std::pair<fs::path, std::string>> folders;  // path, name
        list(std::move(first), root_, std::string(), folders);
        while (!folders.empty()) {
            auto [folder, name] = std::move(folders.back());
            folders.pop_back();
            fs::directory_iterator it(folder, ec);
            if (ec) {
                unreadable(folder, name, ec.message());
                continue;
            }
            list(std::move(it), folder, name, folders);
        }
        std::sort(walk_.files.begin(), walk_.files.end(),
                  [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
        return std::move(walk_);
    }

private:
    // The entries of one folder: files kept, folders queued.  The listing
    // itself may fail part way (increment): the folder is then unreadable,
    // and whatever it gave before stays.
    void list(fs::directory_iterator it, const fs::path& folder, const std::string& folderName,
              std::vector<std::pair<fs::path, std::string>>& folders) {
        std::error_code listing;
        for (const fs::directory_iterator end; it != end; it.increment(listing)) {
            const fs::directory_entry& entry = *it;
            const std::string leaf = utf8FromPath(entry.path().filename());
            std::string name = folderName.empty() ? leaf : folderName + "/" + leaf;
            if (excluded(name, options_.excludes)) continue;
            // The type the listing gave, without a system call but for a
            // link: one to a folder is not followed, one to a file is.
            std::error_code ec;
            const bool link = entry.is_symlink(ec);
            if (ec) {
                unreadable(entry.path(), name, ec.message());
                continue;
            }
            if (!link) {
                if (entry.is_directory(ec))
                    folders.emplace_back(entry.path(), std::move(name));
                else if (entry.is_regular_file(ec))
                    addFile(entry.path(), std::move(name));
                continue;
            }
            const fs::file_status target = entry.status(ec);
            if (ec) {
                // A link to nothing is not a file; anything else that cannot
                // be looked at may be one.
                if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
                    unreadable(entry.path(), name, ec.message());
                continue;
            }
            if (fs::is_regular_file(target)) addFile(entry.path(), std::move(name));
        }
        if (listing) unreadable(folder, folderName, listing.message());
    }

    void addFile(const fs::path& path, std::string name) {
        SourceFile file;
        file.path = path.native();
        file.name = std::move(name);
        if (!readFileSizeAndTime(path, file.size, file.fileTime)) {
            unreadable(path, file.name, systemReason());
            return;
        }
        // Only a file of a left-out one's size can be it: two more system
        // calls for those alone, not for every file of the tree.
        std::error_code ec;
        for (std::size_t k = 0; k < options_.leaveOut.size(); ++k)
            if (file.size == leaveOutSizes_[k] && fs::equivalent(path, options_.leaveOut[k], ec))
                return;
        if (!opensForReading(path)) {
            unreadable(path, file.name, systemReason());
            return;
        }
        walk_.files.push_back(std::move(file));
    }

    void unreadable(const fs::path& path, const std::string& name, const std::string& reason) {
        const std::string shown = utf8FromPath(path);
        if (!options_.skipUnreadable)
            throw Failure{kExitUsage,
                          shown + ": " + reason + " (--skip-unreadable goes on without it)"};
        report("warning: " + shown + ": " + reason + "; left out (--skip-unreadable)");
        walk_.skipped.push_back({name, reason});
    }

    const fs::path& root_;
    const WalkOptions& options_;
    std::vector<std::uint64_t> leaveOutSizes_;
    FolderWalk walk_;
};

}  // namespace

bool FolderWalk::unknown(const std::string& name) const {
    const std::string upper = upperAscii(name);
    return std::any_of(skipped.begin(), skipped.end(), [&](const UnreadablePath& s) {
        const std::string path = upperAscii(s.name);
        return upper == path ||
               (upper.size() > path.size() && upper.starts_with(path) && upper[path.size()] == '/');
    });
}

FolderWalk walkFolder(const fs::path& root, const WalkOptions& options) {
    return Walker(root, options).run();
}

std::string skippedSummary(const FolderWalk& walk) {
    if (walk.skipped.empty()) return {};
    std::string line = "skipped " + std::to_string(walk.skipped.size()) +
                       " path(s) that could not be read (--skip-unreadable):";
    for (const UnreadablePath& s : walk.skipped) line += " " + s.name;
    return line;
}

}  // namespace zem::cli
