// The folder tree of a mount (see tree.h).
#include "mount/tree.h"

#include <algorithm>

#include "base/ascii_case.h"

namespace zem::cli::mount {
namespace {

// Why a part of a name cannot be a file or folder name here; null when it
// can.  Linux takes any byte but '/' and zero, up to 255 of them.
const char* unusablePart(std::string_view part) {
    if (part.empty()) return "an empty folder name (a leading, doubled or trailing separator)";
    if (part == "." || part == "..") return "a folder named . or ..";
    if (part.size() > 255) return "a part longer than 255 bytes";
    return nullptr;
}

}  // namespace

Tree::Tree() {
    nodes_.emplace_back();
    nodes_[0].folder = true;
}

std::uint32_t Tree::folderFor(const std::string& path, std::size_t end, std::uint32_t parent,
                              std::string_view part) {
    const std::string key = upperAscii(std::string_view(path).substr(0, end));
    auto [it, fresh] = byPath_.try_emplace(key, std::uint32_t(nodes_.size()));
    if (!fresh) {
        Node& existing = nodes_[it->second];
        if (!existing.folder) {
            // A file by this name came first: the folder takes its place.
            leftOut_.push_back({existing.entry, "a folder of other entries has its name"});
            existing.folder = true;
            existing.entry.clear();
            existing.size = 0;
            existing.fileTime = 0;
            --files_;
        }
        return it->second;
    }
    Node folder;
    folder.name = part;
    folder.key = upperAscii(part);
    folder.parent = parent;
    folder.folder = true;
    nodes_.push_back(std::move(folder));
    nodes_[parent].children.push_back(it->second);
    return it->second;
}

bool Tree::addFile(const std::string& name, std::uint32_t size, std::uint64_t fileTime,
                   const EntryRef& ref) {
    // The parts, and the name with '/' between them (the path key's form).
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::size_t> starts = {0};
    for (std::size_t i = 0; i < path.size(); ++i)
        if (path[i] == '/') starts.push_back(i + 1);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 1 : path.size();
        if (const char* why =
                unusablePart(std::string_view(path).substr(starts[k], end - starts[k]))) {
            leftOut_.push_back({name, why});
            return false;
        }
    }
    std::uint32_t parent = 0;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
        const std::size_t end = starts[k + 1] - 1;
        parent =
            folderFor(path, end, parent, std::string_view(name).substr(starts[k], end - starts[k]));
    }
    const std::string key = upperAscii(path);
    if (!byPath_.try_emplace(key, std::uint32_t(nodes_.size())).second) {
        // zemListFolder reports a name once, so only a folder can be here.
        leftOut_.push_back({name, "a folder of other entries has its name"});
        return false;
    }
    Node file;
    file.name = name.substr(starts.back());
    file.key = upperAscii(file.name);
    file.entry = name;
    file.parent = parent;
    file.size = size;
    file.fileTime = fileTime;
    file.ref = ref;
    nodes_.push_back(std::move(file));
    nodes_[parent].children.push_back(std::uint32_t(nodes_.size() - 1));
    ++files_;
    return true;
}

void Tree::finish() {
    byPath_ = {};
    for (Node& node : nodes_) {
        std::sort(node.children.begin(), node.children.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return nodes_[a].key < nodes_[b].key; });
    }
    // Children come after their parent, so one backward pass carries every
    // time up to the root.
    for (std::size_t i = nodes_.size(); i-- > 1;) {
        Node& parent = nodes_[nodes_[i].parent];
        parent.fileTime = std::max(parent.fileTime, nodes_[i].fileTime);
        parent.subfolders += nodes_[i].folder;
    }
}

std::optional<std::uint32_t> Tree::lookup(std::uint32_t folder, std::string_view name) const {
    const std::string key = upperAscii(name);
    const std::vector<std::uint32_t>& children = nodes_[folder].children;
    auto it = std::lower_bound(
        children.begin(), children.end(), key,
        [&](std::uint32_t child, const std::string& k) { return nodes_[child].key < k; });
    if (it == children.end() || nodes_[*it].key != key) return std::nullopt;
    return *it;
}

}  // namespace zem::cli::mount
