/*
 * The turn a clip needs by what it shows: a phone that starts recording
 * while lying flat writes a matrix that says upright for a clip that plays
 * sideways, and only the pictures tell. A few frames spread over the clip
 * are decoded, shown as the file's own matrix shows them, and searched at
 * each quarter turn for upright frontal faces; an answer comes only when
 * the frames agree and one turn clearly beats the other three, since a
 * wrong turn is worse than none. Built with OpenCV where it was found
 * (SPINDREL_CONTENT); without it every call answers that it was not built.
 */
#ifndef SPINDREL_ENGINE_CONTENT_H
#define SPINDREL_ENGINE_CONTENT_H

#include <stddef.h>

/* Frames looked at in a clip, spread evenly over its duration. */
enum { CONTENT_FRAMES = 8 };

/* The longer side a frame is scaled down to before the search: faces of a
 * phone clip stay above the detector's smallest window, and the cost per
 * frame stays bounded whatever the source's size. */
enum { CONTENT_SIDE = 480 };

struct content_answer {
    int ok;             /* 0: error holds why the clip was not read */
    int turn;           /* clockwise quarter turn, 0 to 270, or -1 for none */
    int frames;         /* frames decoded and searched */
    char evidence[128]; /* "faces in 7 of 8 frames", or why there is no turn */
    char error[256];
};

/* Decides the turn of the clip at path (the same names a job takes). */
void content_turn_of(const char *path, content_answer *out);

/* The decision alone, from each frame's count of confirmed faces at each
 * turn (faces[frame][turn / 90]), for the tests. */
void content_decide(const int (*faces)[4], int frames, content_answer *out);

/* The JSON text of spindrel_content: {"ok":true,"content_turn":N|null,
 * "content_evidence":"...","frames":N} or {"ok":false,"error":"..."}. */
void content_text(const char *path, char *buf, size_t size);

#endif /* SPINDREL_ENGINE_CONTENT_H */
