/* A minimal host written in C: writes a file, reads it back through zem. */
#include <stdio.h>
#include <string.h>
#include <zem.h>

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : "consumer.txt";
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
