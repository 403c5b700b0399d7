// The folder tree a mount shows: the names the registered archives hold, as
// zemListFolder reports them (each once, from the first archive in search
// order, spelt as stored), split into folders at '/' and '\'.
//
// A name is left out, with the reason, when it cannot be a path here: an
// empty part (a leading, doubled or trailing separator), "." or "..", a part
// longer than 255 bytes, or a file whose name a folder of other entries also
// takes (the folder wins).  A folder is spelt as the first name under it
// spells it.  Lookups ignore the case of a to z, as the library's do.
//
// Node 0 is the root.  Built once before the mount serves; read-only after,
// so every thread may read it without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zem::cli::mount {

// Where the library finds a file: the archive (in search order) and its
// file-table record, for the check against the entry's content digest.
struct EntryRef {
    std::size_t archive = 0;
    std::size_t index = 0;  // of the record in the archive's file table
    std::uint32_t entryOffset = 0;
};

struct Node {
    std::string name;   // the part as stored; "" for the root
    std::string key;    // `name` with a to z upper-cased
    std::string entry;  // a file's whole name as stored, for zemOpen
    std::uint32_t parent = 0;
    std::uint32_t size = 0;
    std::uint64_t fileTime = 0;  // FILETIME; a folder's is the newest below it
    std::uint32_t subfolders = 0;
    bool folder = false;
    EntryRef ref;
    std::vector<std::uint32_t> children;  // ordered by key
};

struct LeftOut {
    std::string name, why;
};

class Tree {
public:
    Tree();

    // Adds the file `name` (as zemListFolder reports it); false, with the
    // name in leftOut(), when it cannot be shown.  Call finish() after the
    // last one.
    bool addFile(const std::string& name, std::uint32_t size, std::uint64_t fileTime,
                 const EntryRef& ref);
    void finish();

    const Node& node(std::uint32_t index) const { return nodes_[index]; }
    std::size_t size() const { return nodes_.size(); }
    std::size_t files() const { return files_; }
    const std::vector<LeftOut>& leftOut() const { return leftOut_; }

    // The child of `folder` named `name`, letter case ignored.
    std::optional<std::uint32_t> lookup(std::uint32_t folder, std::string_view name) const;

private:
    std::uint32_t folderFor(const std::string& path, std::size_t end, std::uint32_t parent,
                            std::string_view part);
    std::vector<Node> nodes_;
    // Folders and files by their path upper-cased with '/' between parts,
    // while building.
    std::unordered_map<std::string, std::uint32_t> byPath_;
    std::vector<LeftOut> leftOut_;
    std::size_t files_ = 0;
};

}  // namespace zem::cli::mount
