// Serving a mount through libfuse 3's low-level interface (see session.h).
//
// Inode numbers are the tree's node numbers plus one (the root is 1).  The
// archives do not change while mounted, so every reply may be kept by the
// kernel for as long as it likes: names (found and missing), attributes,
// listings and file pages.  Where the kernel allows it, opens of files and
// folders are not sent here at all, so a file read a second time never
// leaves the kernel's page cache.
#define FUSE_USE_VERSION 312
#include "mount/session.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "failure.h"
#include "interrupt.h"

namespace zem::cli::mount {
namespace {

constexpr double kForever = 365.0 * 24 * 3600;  // seconds a reply stays valid

struct Served {
    const Tree* tree;
    EntryReads* reads;
    uid_t uid;
    gid_t gid;
    bool noOpen = false, noOpendir = false;  // the kernel skips opens we refuse
};

Served& served(fuse_req_t req) { return *static_cast<Served*>(fuse_req_userdata(req)); }

// The node of an inode number, or null for one the tree does not hold.
const Node* nodeOf(const Served& s, fuse_ino_t ino) {
    if (ino < 1 || ino > s.tree->size()) return nullptr;
    return &s.tree->node(std::uint32_t(ino - 1));
}

timespec timeOf(std::uint64_t fileTime) {
    // FILETIME counts 100 ns from 1601; Unix time seconds from 1970.
    constexpr std::int64_t kUnixEpoch = 116444736000000000;
    constexpr std::int64_t kPerSecond = 10000000;
    const std::int64_t t =
        std::int64_t(std::min<std::uint64_t>(fileTime, std::uint64_t(INT64_MAX))) - kUnixEpoch;
    std::int64_t seconds = t / kPerSecond, rest = t % kPerSecond;
    if (rest < 0) {
        --seconds;
        rest += kPerSecond;
    }
    return timespec{time_t(seconds), long(rest * 100)};
}

struct stat attributes(const Served& s, fuse_ino_t ino, const Node& node) {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = node.folder ? S_IFDIR | 0555 : S_IFREG | 0444;
    st.st_nlink = node.folder ? 2 + node.subfolders : 1;
    st.st_size = node.size;
    st.st_blocks = (off_t(node.size) + 511) / 512;
    st.st_blksize = 32768;  // the archive's block
    st.st_uid = s.uid;
    st.st_gid = s.gid;
    st.st_mtim = st.st_ctim = st.st_atim = timeOf(node.fileTime);
    return st;
}

void onInit(void* userdata, fuse_conn_info* conn) {
    Served& s = *static_cast<Served*>(userdata);
    if (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) {
        conn->want |= FUSE_CAP_NO_OPEN_SUPPORT;
        s.noOpen = true;
    }
    if (conn->capable & FUSE_CAP_NO_OPENDIR_SUPPORT) {
        conn->want |= FUSE_CAP_NO_OPENDIR_SUPPORT;
        s.noOpendir = true;
    }
}

void onLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const Served& s = served(req);
    const Node* folder = nodeOf(s, parent);
    if (!folder) return void(fuse_reply_err(req, ENOENT));
    if (!folder->folder) return void(fuse_reply_err(req, ENOTDIR));
    // A name longer than a folder entry can be is the caller's error, as on
    // every file system, not a file that happens to be missing.
    if (std::strlen(name) > NAME_MAX) return void(fuse_reply_err(req, ENAMETOOLONG));
    fuse_entry_param entry{};
    entry.entry_timeout = entry.attr_timeout = kForever;
    // A name not found is answered with inode 0, which the kernel keeps as
    // missing.
    std::optional<std::uint32_t> child;
    try {
        child = s.tree->lookup(std::uint32_t(parent - 1), name);
    } catch (const std::exception&) {
        return void(fuse_reply_err(req, ENOMEM));
    }
    if (child) {
        entry.ino = *child + 1;
        entry.generation = 1;
        entry.attr = attributes(s, entry.ino, s.tree->node(*child));
    }
    fuse_reply_entry(req, &entry);
}

void onGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const Served& s = served(req);
    const Node* node = nodeOf(s, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    const struct stat st = attributes(s, ino, *node);
    fuse_reply_attr(req, &st, kForever);
}

void onOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const Served& s = served(req);
    const Node* node = nodeOf(s, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    if (node->folder) return void(fuse_reply_err(req, EISDIR));
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return void(fuse_reply_err(req, EROFS));
    if (s.noOpen) return void(fuse_reply_err(req, ENOSYS));  // no more opens sent
    fi->keep_cache = 1;
    fuse_reply_open(req, fi);
}

void onOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const Served& s = served(req);
    const Node* node = nodeOf(s, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    if (!node->folder) return void(fuse_reply_err(req, ENOTDIR));
    if (s.noOpendir) return void(fuse_reply_err(req, ENOSYS));
    fi->keep_cache = 1;
    fi->cache_readdir = 1;
    fuse_reply_open(req, fi);
}

// Offsets: 0 is ".", 1 is "..", 2 + i the folder's child i.
void onReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    const Served& s = served(req);
    const Node* folder = nodeOf(s, ino);
    if (!folder) return void(fuse_reply_err(req, ENOENT));
    if (!folder->folder) return void(fuse_reply_err(req, ENOTDIR));
    std::vector<char> buffer;
    try {
        buffer.resize(size);
    } catch (const std::exception&) {
        return void(fuse_reply_err(req, ENOMEM));
    }
    std::size_t used = 0;
    for (std::uint64_t i = std::uint64_t(std::max<off_t>(offset, 0));
         i < folder->children.size() + 2; ++i) {
        struct stat st {};
        const char* name;
        if (i < 2) {
            name = i == 0 ? "." : "..";
            st.st_ino = i == 0 ? ino : folder->parent + 1;
            st.st_mode = S_IFDIR;
        } else {
            const std::uint32_t child = folder->children[i - 2];
            const Node& node = s.tree->node(child);
            name = node.name.c_str();
            st.st_ino = child + 1;
            st.st_mode = node.folder ? S_IFDIR : S_IFREG;
        }
        const std::size_t need =
            fuse_add_direntry(req, buffer.data() + used, size - used, name, &st, off_t(i + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void onRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    const Served& s = served(req);
    const Node* node = nodeOf(s, ino);
    if (!node) return void(fuse_reply_err(req, ENOENT));
    if (node->folder) return void(fuse_reply_err(req, EISDIR));
    if (offset < 0) return void(fuse_reply_err(req, EINVAL));
    // Nothing may unwind into libfuse, which is C.
    try {
        thread_local std::vector<char> buffer;
        buffer.resize(size);
        const long got =
            s.reads->read(std::uint32_t(ino - 1), std::uint64_t(offset), size, buffer.data());
        if (got < 0) return void(fuse_reply_err(req, int(-got)));
        fuse_reply_buf(req, buffer.data(), std::size_t(got));
    } catch (const std::exception&) {
        fuse_reply_err(req, ENOMEM);
    }
}

// libfuse's own messages, as the tool's: "zem: mount: ...", one line.
void logThroughReport(fuse_log_level level, const char* format, va_list args) {
    if (level > FUSE_LOG_ERR) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    report("mount: " + line);
}

}  // namespace

int serve(const Tree& tree, EntryReads& reads, const SessionOptions& options) {
    fuse_lowlevel_ops ops{};
    ops.init = onInit;
    ops.lookup = onLookup;
    ops.getattr = onGetattr;
    ops.open = onOpen;
    ops.opendir = onOpendir;
    ops.readdir = onReaddir;
    ops.read = onRead;
    Served state{&tree, &reads, getuid(), getgid()};

    fuse_set_log_func(logThroughReport);
    // Fixed options only: nothing from the command line reaches the mount
    // options, whose commas would add options of their own.
    const char* argv[] = {"zem", "-o", "ro,default_permissions,fsname=zem,subtype=zem"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    // The session may copy the arguments into memory of its own: freed on
    // every way out.
    struct ArgsGuard {
        fuse_args* args;
        ~ArgsGuard() { fuse_opt_free_args(args); }
    } argsGuard{&args};
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &state);
    if (!session) throw Failure{kExitUsage, "mount: FUSE does not start here"};
    // The tool's own handlers (for temporary files) would keep libfuse from
    // installing its handlers, which end the session and so unmount.
    removeInterruptHandlers();
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        throw Failure{kExitUsage, "mount: cannot install the signal handlers"};
    }
    if (fuse_session_mount(session, options.mountpoint.c_str()) != 0) {
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        throw Failure{kExitUsage, "mount: cannot mount on " + options.mountpoint};
    }
    int status = kExitOk;
    if (fuse_daemonize(options.foreground ? 1 : 0) != 0) {
        status = kExitUsage;
    } else {
        if (options.workFolder >= 0 && fchdir(options.workFolder) != 0) status = kExitUsage;
        if (status == kExitOk) {
            fuse_loop_config* config = fuse_loop_cfg_create();
            const int ended = fuse_session_loop_mt(session, config);
            fuse_loop_cfg_destroy(config);
            // A signal ends the loop on purpose; anything else is an error.
            if (ended < 0) {
                report("mount: serving stopped: " + std::string(std::strerror(-ended)));
                status = kExitUsage;
            }
        }
    }
    fuse_session_unmount(session);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);
    return status;
}

}  // namespace zem::cli::mount
