// The lossless turn's box walk, white-box: boxes_open on the hostile files
// mp4_hostile_boxes.py derives from real clips, including those the
// demuxer already refuses (so no job reaches the walk with them), each
// refused with its reason; and the sound ones planned as they are.
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../src/engine/boxes.h"

namespace {

std::string media(const std::string &name)
{
    const char *dir = std::getenv("SPINDREL_ENGINE_MEDIA");
    return std::string(dir ? dir : "engine_media") + "/" + name;
}

struct WalkCase {
    const char *file;
    int in_place;
    const char *error; // "" where the edit is planned
    int index_first;
};

const WalkCase kWalks[] = {
    {"boxes_truncated.mp4", 0, "lossless turn: a box runs past the end of the file", 0},
    {"boxes_past_end.mp4", 0, "lossless turn: a box runs past the end of the file", 0},
    {"boxes_smaller_than_header.mp4", 0, "lossless turn: a box is smaller than its header", 0},
    {"boxes_zero_inside.mp4", 0, "lossless turn: a box of size 0 inside the movie index", 0},
    {"boxes_past_parent.mp4", 0, "lossless turn: a box runs past its parent", 0},
    {"boxes_nested_deep.mp4", 0, "lossless turn: boxes nested too deep in the movie index", 0},
    {"boxes_too_many_boxes.mp4", 0, "lossless turn: too many boxes in the movie index", 0},
    {"boxes_offset_past_end.mp4", 0, "lossless turn: a chunk offset points past the end of the file", 0},
    {"boxes_offset_into_index.mp4", 0, "lossless turn: a chunk offset points into the movie index", 0},
    {"boxes_two_indexes.mp4", 0, "lossless turn: two movie indexes", 0},
    {"boxes_item_locations.mp4", 0, "lossless turn: item locations (iloc) would move with the media", 0},
    {"boxes_item_locations.mp4", 1, "", 0},
    {"boxes_no_index.mp4", 0, "lossless turn: no movie index (moov)", 0},
    {"boxes_short_track_header.mp4", 0, "lossless turn: a track header is too short", 0},
    {"hflip.mp4", 0, "mirrored display matrix", 0},
    {"hflip.mp4", 1, "mirrored display matrix", 0},
    {"boxes_sound_64bit_size.mp4", 0, "", 0},
    {"boxes_sound_zero_last.mp4", 0, "", 1},
    {"boxes_fragmented.mp4", 0, "", 1},
    {"boxes_up_last.mp4", 1, "", 0},
};

class BoxWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(BoxWalk, RefusesWhatItCannotReadWholeWithItsReason)
{
    const WalkCase &c = GetParam();
    int fd = open(media(c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.file;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    int32_t cancel = 0;
    char error[256] = "";
    job_monitor m;
    monitor_init(&m, &cancel, error, sizeof error);
    box_ctx b;
    box_request req = {fd, (int64_t)st.st_size, 90, c.in_place};
    int rc = boxes_open(&b, &req, &m);
    EXPECT_EQ(std::string(error), c.error);
    EXPECT_EQ(rc, *c.error ? -1 : 0);
    if (rc == 0) {
        EXPECT_EQ(b.facts.index_first, c.index_first);
        EXPECT_EQ(b.facts.video_tracks, 1);
        EXPECT_EQ(b.facts.matrices_changed, 1);
    }
    boxes_close(&b);
    monitor_destroy(&m);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Files, BoxWalk, ::testing::ValuesIn(kWalks), [](const auto &info) {
    std::string n = std::string(info.param.file) + (info.param.in_place ? "_in_place" : "");
    for (char &ch : n)
        if (!isalnum((unsigned char)ch))
            ch = '_';
    return n;
});

// The file's bytes through a descriptor, from its start.
std::string contents(int fd)
{
    std::string d;
    char buf[65536];
    ssize_t n;
    for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
        d.append(buf, (size_t)n);
    return d;
}

// copy_file_range copies within a file system; into another (a memory
// file on tmpfs from a clip on the disk) the kernel refuses it with EXDEV
// and the edit goes through its read and write loop. Both give the same
// bytes, the index moved or not.
TEST(BoxWrite, SameBytesByRangeCopyAndByReadAndWriteLoop)
{
    for (const char *file : {"boxes_up_last.mp4", "boxes_up_first.mp4", "boxes_two_video.mp4"}) {
        SCOPED_TRACE(file);
        int fd = open(media(file).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        int32_t cancel = 0;
        char error[256] = "";
        job_monitor m;
        monitor_init(&m, &cancel, error, sizeof error);
        box_ctx b;
        box_request req = {fd, (int64_t)st.st_size, 270, 0};
        ASSERT_EQ(boxes_open(&b, &req, &m), 0) << error;
        std::string scratch = media("scratch");
        int disk = open(scratch.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
        int memory = memfd_create("boxes_test", MFD_CLOEXEC);
        ASSERT_GE(disk, 0);
        ASSERT_GE(memory, 0);
        EXPECT_EQ(boxes_write(&b, disk, NULL, NULL), 0) << error;
        EXPECT_EQ(boxes_write(&b, memory, NULL, NULL), 0) << error;
        std::string a = contents(disk), c = contents(memory);
        EXPECT_EQ(a.size(), (size_t)st.st_size);
        EXPECT_TRUE(a == c);
        close(disk);
        close(memory);
        boxes_close(&b);
        monitor_destroy(&m);
        close(fd);
    }
}

// A cancelled job's edit stops before its next piece, says so, and the
// progress it gave never passes the output's size.
TEST(BoxWrite, StopsOnceCancelledAndCountsItsProgressInBytes)
{
    int fd = open(media("boxes_up_last.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    for (int32_t cancel : {0, 1}) {
        SCOPED_TRACE(cancel);
        char error[256] = "";
        job_monitor m;
        int32_t flag = 0;
        monitor_init(&m, &flag, error, sizeof error);
        box_ctx b;
        box_request req = {fd, (int64_t)st.st_size, 90, 0};
        ASSERT_EQ(boxes_open(&b, &req, &m), 0) << error;
        flag = cancel;
        int out = memfd_create("boxes_test", MFD_CLOEXEC);
        ASSERT_GE(out, 0);
        int64_t last = -1;
        auto note = [](void *opaque, int64_t done, int64_t total) {
            int64_t *seen = (int64_t *)opaque;
            EXPECT_GT(done, *seen);
            EXPECT_LE(done, total);
            *seen = done;
        };
        int rc = boxes_write(&b, out, note, &last);
        EXPECT_EQ(rc, cancel ? -1 : 0);
        EXPECT_EQ(std::string(error), cancel ? "cancelled" : "");
        EXPECT_EQ(last, cancel ? -1 : (int64_t)st.st_size);
        close(out);
        boxes_close(&b);
        monitor_destroy(&m);
    }
    close(fd);
}

} // namespace
