// libFuzzer target: the lossless turn's box walk and edit on arbitrary file
// contents. The walk either refuses with a "lossless turn: " reason (or a
// matrix it will not write) or plans an edit the writer carries out; an
// edit keeps the file's size, and an index it moves lands in front of the
// media with every other byte where it was.
#include "../src/engine/boxes.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

static int memory_file(const uint8_t *data, size_t size)
{
    int fd = memfd_create("spindrel-boxes-fuzz", MFD_CLOEXEC);
    if (fd < 0)
        abort();
    if (size && write(fd, data, size) != (ssize_t)size)
        abort();
    return fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int in = memory_file(data, size);
    int32_t cancel = 0;
    char error[256] = "";
    job_monitor m;
    monitor_init(&m, &cancel, error, sizeof error);
    box_ctx b;
    // The turn from the first byte, so that every quarter is reached.
    box_request req = {in, (int64_t)size, size ? 90 * (data[0] & 3) : 90, 0};
    if (boxes_open(&b, &req, &m) == 0) {
        int out = memory_file(NULL, 0);
        if (boxes_write(&b, out, NULL, NULL) != 0)
            abort();
        std::string got(size, '\0');
        if (lseek(out, 0, SEEK_END) != (off_t)size ||
            (size && pread(out, &got[0], size, 0) != (ssize_t)size))
            abort();
        const box_facts *x = &b.facts;
        std::string was((const char *)data, size), want;
        if (x->index_first) {
            size_t differ = 0;
            for (size_t i = 0; i < size; i++)
                differ += got[i] != was[i];
            if (differ > 36 * (size_t)x->video_tracks)
                abort();
        } else {
            // What came before the media, the index, the rest less the index.
            size_t media = (size_t)x->media_at, at = (size_t)x->index_at,
                   end = (size_t)(x->index_at + x->index_size);
            want = was.substr(0, media) + got.substr(media, end - at) + was.substr(media, at - media) +
                   was.substr(end);
            if (got != want || got.compare(media + 4, 4, "moov") != 0)
                abort();
        }
        close(out);
    } else if (strncmp(error, "lossless turn: ", 15) != 0 &&
               strcmp(error, "mirrored display matrix") != 0 &&
               strcmp(error, "display rotation is not a quarter turn") != 0) {
        fprintf(stderr, "unexpected refusal: %s\n", error);
        abort();
    }
    boxes_close(&b);
    monitor_destroy(&m);
    close(in);
    return 0;
}
