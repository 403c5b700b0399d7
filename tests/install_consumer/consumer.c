/* A minimal host written in C.  It writes a file and reads it back through
 * zem; given an archive, it also registers it, keys it and reads one entry
 * through the C entry points for archive objects, as a host in any language
 * with a C interface would, and finds the entry in a listing of every name.
 *
 *   consumer FILE [ARCHIVE ENTRY SOURCE WORD0 WORD1]
 *
 * SOURCE is the file the entry was packed from; its bytes must come back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zem.h>

static int readLooseFile(const char* name) {
    const char text[] = "line one\r\nline two\r\n";
    char got[64];
    int32_t handle, count;
    FILE* file = fopen(name, "wb");
    if (!file || fwrite(text, 1, sizeof text - 1, file) != sizeof text - 1) return 1;
    fclose(file);

    handle = zemOpen(name, false);
    if (handle < 0) {
        fprintf(stderr, "zemOpen failed\n");
        return 1;
    }
    count = zemRead(handle, got, sizeof got);
    if (count != (int32_t)(sizeof text - 1) || memcmp(got, text, sizeof text - 1) != 0) {
        fprintf(stderr, "zemRead returned %d\n", (int)count);
        return 1;
    }
    if (zemSeek(handle, 0, 2) != count || !zemClose(handle) || !zemDelete(name)) return 1;
    printf("read %d bytes through zem\n", (int)count);
    return 0;
}

/* The write flags keep their names without the prefix for older hosts. */
typedef char old_write_flag_names_build[(WRITE_TRUNCATE | WRITE_VIA_TEMP | WRITE_HIDDEN |
                                         WRITE_CLEAR_READONLY) ==
                                                (ZEM_WRITE_TRUNCATE | ZEM_WRITE_VIA_TEMP |
                                                 ZEM_WRITE_HIDDEN | ZEM_WRITE_CLEAR_READONLY)
                                            ? 1
                                            : -1];

/* Whether two entry names are equal but for the case of a to z. */
static int sameName(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = (char)(*a >= 'a' && *a <= 'z' ? *a - 32 : *a);
        char y = (char)(*b >= 'a' && *b <= 'z' ? *b - 32 : *b);
        if (x != y) return 0;
        if (x == '\0') return 1;
    }
}

/* zemListFolder's callback: counts the names and notes whether the entry,
 * of the expected size, was among them as an archive entry. */
struct Listing {
    const char* entry;
    long size;
    int count, found;
};

static bool noteName(const char* name, uint32_t size, bool inArchive, void* context) {
    struct Listing* listing = (struct Listing*)context;
    ++listing->count;
    if (sameName(name, listing->entry) && inArchive && (long)size == listing->size)
        listing->found = 1;
    return true;
}

/* The whole of a file, or NULL. */
static unsigned char* readWhole(const char* name, long* size) {
    unsigned char* bytes = NULL;
    FILE* file = fopen(name, "rb");
    if (!file) return NULL;
    if (fseek(file, 0, SEEK_END) == 0 && (*size = ftell(file)) >= 0 &&
        fseek(file, 0, SEEK_SET) == 0 && (bytes = malloc((size_t)*size + 1)) != NULL &&
        fread(bytes, 1, (size_t)*size, file) != (size_t)*size) {
        free(bytes);
        bytes = NULL;
    }
    fclose(file);
    return bytes;
}

static int readArchiveEntry(char** args) {
    const char *path = args[0], *entry = args[1], *source = args[2];
    uint32_t word0 = (uint32_t)strtoul(args[3], NULL, 0);
    uint32_t word1 = (uint32_t)strtoul(args[4], NULL, 0);
    long size = 0, done = 0;
    unsigned char* expected = readWhole(source, &size);
    unsigned char chunk[4096];
    int32_t handle, got;
    int status = 1;
    Zem_read* archive = zemCreate(path);

    if (!expected || !archive) {
        fprintf(stderr, "cannot read %s or register %s\n", source, path);
        goto done;
    }
    if (zemOpen(entry, true) >= 0) {
        fprintf(stderr, "an entry was found before its keys were set\n");
        goto done;
    }
    if (zemArchiveAddRef(archive) != 2 || zemArchiveRelease(archive) != 1 ||
        !zemArchiveSetKeys(archive, word0, word1)) {
        fprintf(stderr, "AddRef, Release or SetKeys failed\n");
        goto done;
    }
    handle = zemOpen(entry, true);
    if (handle < 0) {
        fprintf(stderr, "zemOpen(%s) found nothing\n", entry);
        goto done;
    }
    while ((got = zemRead(handle, chunk, sizeof chunk)) > 0) {
        if (done + got > size || memcmp(expected + done, chunk, (size_t)got) != 0) break;
        done += got;
    }
    if (!zemClose(handle) || got != 0 || done != size) {
        fprintf(stderr, "the entry's bytes differ from %s\n", source);
        goto done;
    }
    {
        struct Listing listing = {entry, size, 0, 0};
        if (zemListFolder("", true, noteName, &listing) != listing.count || !listing.found) {
            fprintf(stderr, "zemListFolder did not report %s\n", entry);
            goto done;
        }
    }
    printf("read the entry %s (%ld bytes) through the C entry points\n", entry, size);
    status = 0;
done:
    if (archive && zemArchiveRelease(archive) != 0) status = 1;
    free(expected);
    return status;
}

/* The same archive registered from memory (zemCreateFromMemory), which
 * frees its copy through the release callback: the entry has the size of
 * its source. */
static int readFromMemory(char** args) {
    long size = 0, expected = 0;
    unsigned char* source = readWhole(args[2], &expected);
    unsigned char* bytes = readWhole(args[0], &size);
    Zem_read* archive = bytes ? zemCreateFromMemory(bytes, (uint64_t)size, free, bytes) : NULL;
    int32_t handle = -1;
    int status = 1;
    free(source);
    if (!archive) {
        fprintf(stderr, "zemCreateFromMemory refused %s\n", args[0]);
        return 1;
    }
    if (zemArchiveSetKeys(archive, (uint32_t)strtoul(args[3], NULL, 0),
                          (uint32_t)strtoul(args[4], NULL, 0)) &&
        (handle = zemOpen(args[1], true)) >= 0 && zemSeek(handle, 0, 2) == (int32_t)expected)
        status = 0;
    if (handle >= 0) zemClose(handle);
    zemArchiveRelease(archive);
    if (status != 0)
        fprintf(stderr, "the entry read from memory differs\n");
    else
        printf("read the entry %s from memory\n", args[1]);
    return status;
}

int main(int argc, char** argv) {
    if (readLooseFile(argc > 1 ? argv[1] : "consumer.txt") != 0) return 1;
    if (argc <= 6) return 0;
    return readArchiveEntry(argv + 2) != 0 || readFromMemory(argv + 2) != 0;
}
