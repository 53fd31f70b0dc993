/*
 * The job's plan: the turn, worked out once from the input's facts and the
 * host's degrees, and what the job does with each input stream, from the
 * input's facts, the muxer's traits and the answer of the copy's header
 * trial. Values in, values out: it opens nothing.
 */
#ifndef SPINDREL_ENGINE_PLAN_H
#define SPINDREL_ENGINE_PLAN_H

extern "C" {
#include <libavformat/avformat.h>
}

#include "stage.h"

/* What the job does with one input stream. */
enum stream_plan {
    PLAN_DROP,   /* left out: further video, data, attachments and
                    subtitles the container cannot carry */
    PLAN_COPY,   /* copied packet for packet */
    PLAN_ENCODE, /* the video, decoded, turned (or left upright) and encoded
                    anew */
    PLAN_AAC,    /* audio the container does not take, re-encoded to AAC */
    PLAN_TEXT,   /* text subtitles the container does not take, converted to
                    its own text codec */
    PLAN_ATTACH, /* a file carried in the output's header, no packets: fonts,
                    and cover art in Matroska */
};

/* The turn of a job: the rotation players are to show (the file's own,
 * then the host's degrees), and the quarter turns clockwise the pixels
 * take, 0 to 3 (none for a lossless job, whose output's display matrix
 * says the rotation instead). */
struct plan_turn {
    int shown;
    int turn;
};

/* Refuses a lossless job into a container that stores no display matrix
 * (unless it is written in place, by no muxer), before the input is
 * opened. */
int plan_check_container(int lossless, int in_place, const muxer_traits *muxer, job_monitor *f);

/* Whether a lossless job is made as an edit of the input's boxes (*box_edit):
 * a regular file the MP4 and MOV family's demuxer read. Refuses a job in
 * place whose input is none. */
int plan_box_edit(const input_facts *in, int lossless, int in_place, int *box_edit,
                  job_monitor *f);

/* The turn for the input's facts and the host's degrees; refuses a
 * lossless job of a mirrored source. */
int plan_turn_for(const input_facts *in, int degrees, int lossless, plan_turn *out,
                  job_monitor *f);

/* The plan of stream i of an input whose video stream is the job's when
 * is_video, for a container that takes the stream's codec when takes.
 * Subtitles are planned by subtitle_plan_for. */
enum stream_plan stream_plan_for(int is_video, enum AVMediaType type, int turn, int takes);

/* The plan of a subtitle stream: text subtitles copied where the container
 * takes them and converted where it does not; bitmap subtitles copied
 * where it takes them, but never into MP4 or MOV (mov_family), whose
 * players show none. */
enum stream_plan subtitle_plan_for(int text, int bitmap, int mov_family, int takes);

/* Where the output keeps what a file carries beside its media. */
enum attached_home {
    ATTACHED_NONE,   /* MOV: its writer writes no cover, and no attachment */
    ATTACHED_COVER,  /* MP4, M4V: a cover, as iTunes reads it; no attachment */
    ATTACHED_HEADER, /* Matroska: covers and fonts alike, as attachments */
};

/* The plan of cover art (an attached picture: cover) or another attachment
 * (an ASS script's fonts) for an output that keeps them in home: copied as
 * it is, never turned, where the container takes its codec; refused when
 * the muxer has refused a copy of it. */
enum stream_plan attached_plan_for(int cover, enum attached_home home, int takes, int refused);

/* The plan of input stream i for the output format ofmt (of the MP4 and MOV
 * family or not), the video turned turn quarter turns; refused when the
 * muxer has refused a copy of it. */
enum stream_plan plan_stream(const input_facts *in, unsigned i, int turn,
                             const AVOutputFormat *ofmt, int mov_family, int refused);

/* Refuses a lossless job whose video the container takes only re-encoded. */
int plan_check_video(int lossless, int is_video, enum stream_plan plan, job_monitor *f);

/* Whether stream st starts with frames its edit list trims (decoded, never
 * shown). */
int stream_starts_trimmed(const AVStream *st);

#endif /* SPINDREL_ENGINE_PLAN_H */
