/* A FUSE file system whose folder gains a file that no change notice
 * reports, as a network or FUSE folder changed from elsewhere does: for
 * case_fold_test.cpp.
 *
 *   late_file_fs MOUNTPOINT TRIGGER
 *
 * serves, in the foreground until unmounted:
 *   data/          a folder
 *   data/old.txt   "old"
 *   data/late.txt  "late", only once the file TRIGGER exists
 *
 * TRIGGER lies outside the mount, so making it raises no notice on any
 * folder of the mount.  The folders' times start a minute in the past;
 * when late.txt appears, data/ takes the trigger's modification time as its
 * own modification and change times, as a file system that keeps times
 * would.  The kernel is told to cache nothing (attributes, names, missing
 * names), so each question reaches this program. */
#define _POSIX_C_SOURCE 200809L /* st_mtim, clock_gettime */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

static const char* g_trigger;
static struct timespec g_start;

static const char kOld[] = "old";
static const char kLate[] = "late";

/* Whether late.txt is there, and since when. */
static int lateSince(struct timespec* since) {
    struct stat st;
    if (stat(g_trigger, &st) != 0) return 0;
    if (since) *since = st.st_mtim;
    return 1;
}

/* The bytes of the regular file at `path`, or null. */
static const char* contentOf(const char* path, size_t* size) {
    const char* text = NULL;
    if (strcmp(path, "/data/old.txt") == 0)
        text = kOld;
    else if (strcmp(path, "/data/late.txt") == 0 && lateSince(NULL))
        text = kLate;
    if (text) *size = strlen(text);
    return text;
}

static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* config) {
    (void)conn;
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    return NULL;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    st->st_atim = st->st_mtim = st->st_ctim = g_start;
    size_t size;
    if (strcmp(path, "/") == 0 || strcmp(path, "/data") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        if (strcmp(path, "/data") == 0 && lateSince(&st->st_mtim)) st->st_ctim = st->st_mtim;
        return 0;
    }
    if (!contentOf(path, &size)) return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = (off_t)size;
    return 0;
}

static int fs_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                      struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    const int root = strcmp(path, "/") == 0;
    if (!root && strcmp(path, "/data") != 0) return -ENOENT;
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    if (root) {
        fill(buffer, "data", NULL, 0, 0);
    } else {
        fill(buffer, "old.txt", NULL, 0, 0);
        if (lateSince(NULL)) fill(buffer, "late.txt", NULL, 0, 0);
    }
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    size_t size;
    if (!contentOf(path, &size)) return -ENOENT;
    return (fi->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
}

static int fs_read(const char* path, char* buffer, size_t n, off_t offset,
                   struct fuse_file_info* fi) {
    (void)fi;
    size_t size;
    const char* text = contentOf(path, &size);
    if (!text) return -ENOENT;
    if (offset < 0 || (size_t)offset >= size) return 0;
    if (n > size - (size_t)offset) n = size - (size_t)offset;
    memcpy(buffer, text + offset, n);
    return (int)n;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: late_file_fs MOUNTPOINT TRIGGER\n");
        return 2;
    }
    g_trigger = argv[2];
    clock_gettime(CLOCK_REALTIME, &g_start);
    g_start.tv_sec -= 60;
    static const struct fuse_operations operations = {
        .getattr = fs_getattr,
        .readdir = fs_readdir,
        .open = fs_open,
        .read = fs_read,
        .init = fs_init,
    };
    char* fuseArgs[] = {argv[0], "-f", "-s", argv[1], NULL};
    return fuse_main(4, fuseArgs, &operations, NULL);
}
