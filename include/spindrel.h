/*
 * spindrel: inspect video files and control video-rotation jobs.
 *
 * One header, two builds of the same library with the same eight exports
 * (the engine build adds a ninth, spindrel_start_with):
 *   - the default, probe-only build probes media files through FFmpeg's
 *     libavformat; its two job slots answer every query, but starting a job
 *     is refused with -6;
 *   - the engine build (CMake option SPINDREL_ENGINE) also runs rotation
 *     jobs in its two slots, each on worker threads of its own: the output
 *     shows what a viewer of the input sees, turned a further DEGREES
 *     clockwise, with its pixels stored upright and no display rotation.
 * spindrel_version tells them apart.
 *
 * Result texts
 *   Every text result is a NUL-terminated string in static storage owned by
 *   the library. Never free it. It stays valid until the next call that
 *   writes the same buffer (named with each export below); copy it before
 *   that call. Every text but the version is one JSON object. No export
 *   returns NULL or logs, and every export leaves errno as it found it:
 *   failures come back in the result.
 *
 * Locale
 *   The texts do not follow the host's locale: each export runs in the C
 *   locale on the calling thread (numbers with a point, FFmpeg's messages in
 *   plain English) and gives the thread its own locale back on return.
 *
 * Threads
 *   The probe-only build starts no thread and takes no lock. The engine
 *   build runs each job on threads of its own; start, free and the queries
 *   may be called from any thread. In both, serialise the calls that share a
 *   buffer: probes among themselves, version calls among themselves, and
 *   progress or result calls for the same job id.
 *
 * Fork (engine build)
 *   A child forked while jobs are in the slots owns none of their threads.
 *   Each id stays held in the child: a job that had ended reads as it
 *   ended; one still opening or running reads as failed,
 *   {"state":5,"ok":false,"error":"the job runs in the parent process"}
 *   (it goes on in the parent). spindrel_free in the child lets the slot go
 *   at once, waiting for nothing and deleting nothing. The child runs jobs
 *   of its own in the free slots, and its exit or unload waits for none of
 *   the parent's threads.
 *
 * There is no initialisation or shutdown call.
 */
#ifndef SPINDREL_H
#define SPINDREL_H

#define SPINDREL_VERSION_MAJOR 1
#define SPINDREL_VERSION_MINOR 0
#define SPINDREL_VERSION_PATCH 0

#if defined(__GNUC__) || defined(__clang__)
#define SPINDREL_API __attribute__((visibility("default")))
#else
#define SPINDREL_API
#endif

/* Job states, as spindrel_status and the "state" member of the texts give
 * them. A job opens (its input and output are being set up), runs, and ends
 * done or failed; 4 is not used. */
#define SPINDREL_JOB_OPENING 1
#define SPINDREL_JOB_RUNNING 2
#define SPINDREL_JOB_DONE 3
#define SPINDREL_JOB_FAILED 5

/* What spindrel_start returns instead of a job id, and spindrel_status for
 * an id that names no held slot. The quoted text beside each start code is
 * what it means, in the words spindrel-rotate and the Python and Node
 * packages use for it. */
#define SPINDREL_START_BAD_ARGUMENT (-1)     /* "bad arguments: a path empty, too long or
                                              *  holding a control byte, or degrees not a
                                              *  multiple of 90" */
#define SPINDREL_START_BUSY (-2)             /* "both job slots are busy" */
#define SPINDREL_START_NO_THREAD (-5)        /* "the library could not start a thread for
                                              *  the job" */
#define SPINDREL_START_REFUSED (-6)          /* "this build cannot rotate: the library is
                                              *  the probe-only build" */
/* What spindrel_start_with (engine build) returns for its options text. */
#define SPINDREL_START_BAD_OPTIONS (-7)      /* "the job options are not one flat JSON
                                              *  object" */
#define SPINDREL_START_UNKNOWN_OPTION (-8)   /* "the job options name a key the library
                                              *  does not know" */
#define SPINDREL_START_BAD_OPTION_VALUE (-9) /* "a job option's value is out of range, or
                                              *  options clash (crf with size_ratio,
                                              *  lossless with an encoder option)" */
#define SPINDREL_STATUS_BAD_ID (-1)

#ifdef __cplusplus
extern "C" {
#endif

/* Probes the media file (or any input name libavformat accepts) at path.
 * Success: {"ok":true,"duration_ms":N,"format":"NAME","size_bytes":N,
 *           "rotation":DEG,"streams":[{"index":N,"type":"video|audio|other",
 *           "codec":"NAME","width":N,"height":N,"fps":F.FFF,"bitrate":N},...]}
 *   rotation is the clockwise display rotation of the first video stream,
 *   0 to 359. size_bytes is the size of a regular file at path, and 0 for
 *   every other kind (FIFO, pipe, socket, device) and for names stdio cannot
 *   open. Streams that do not fit the 64 KiB text are left out.
 * Failure: {"ok":false,"error":"empty path"}       path is NULL or ""
 *          {"ok":false,"error":"open: MESSAGE"}    libavformat cannot open it
 *          {"ok":false,"error":"no stream info"}   no stream information
 * Valid until the next spindrel_probe call. */
SPINDREL_API const char *spindrel_probe(const char *path);

/* Starts a rotation job turning in_path by degrees (a multiple of 90, negative
 * ones too) into out_path (.mp4, .m4v, .mov or .mkv, created anew, never
 * overwritten). The job reads in_path alone (playlists and lists naming
 * other files are refused) and writes a temporary in out_path's folder,
 * which only a finished job links to out_path. Returns the job id (0 or 1, the lowest free slot),
 * SPINDREL_START_BAD_ARGUMENT (-1) for a NULL, empty or over-long path, an
 * out_path the result could not name exactly (one holding a control byte,
 * 0x01 to 0x1F, or one longer than 2,046 bytes once its quotes and
 * backslashes are escaped) or degrees not a multiple of 90, SPINDREL_START_BUSY (-2) when both slots are
 * held, SPINDREL_START_NO_THREAD (-5) when the job's thread cannot be
 * started. It does no I/O: every later failure is reported through the job's
 * state and result. The probe-only build refuses every job: returns
 * SPINDREL_START_REFUSED (-6) and reads none of its arguments. */
SPINDREL_API int spindrel_start(const char *in_path, const char *out_path,
                                int degrees);

/* Engine build only (the probe-only build does not define it: look it up
 * before calling). spindrel_start with job options, a flat JSON object;
 * NULL or "" is spindrel_start itself. Every key may be left out:
 *   "codec":"keep"|"h264"|"hevc"  the video encoder of a re-encode; keep
 *                                 (the default) keeps the source's family
 *                                 where the encoder exists
 *   "crf":N                       0 to 51, the encoder's constant quality,
 *                                 alone (by default CRF 18 for x264, 20 for
 *                                 x265, bounded on average by the source's
 *                                 video bitrate where it is known, the rate
 *                                 factor never more than 8 above the CRF)
 *   "size_ratio":F                0.05 to 4: the output's video bitrate at
 *                                 most F times the source's; a source whose
 *                                 bitrate is unknown fails the job with
 *                                 "size_ratio: source bitrate unknown"
 *   "preset":"NAME"               ultrafast ... veryslow (x264/x265 names;
 *                                 veryfast by default)
 *   "mode":"reencode"|"lossless"  lossless copies every stream and writes
 *                                 the display matrix for the turn (MP4 and
 *                                 MOV); it takes no encoder key
 *   "in_place":true|false         with lossless only: the matrices written
 *                                 into in_path itself, at most 36 bytes a
 *                                 video track, then flushed to the disk;
 *                                 out_path must name the same file (the
 *                                 same path, or a link to it)
 * A lossless job's output keeps the source's packets and stored pictures
 * and shows the input's rotation plus degrees through its display matrix
 * (the probe's "rotation" of the output); its result's "width" and
 * "height" are the stored picture's, "degrees" the turn asked for. It fails
 * with "lossless turn: the container has no display matrix" for a .mkv
 * output, "lossless turn: the container does not take the video" where the
 * video cannot be copied into it, and "mirrored display matrix" as every
 * job does.
 * From an MP4, MOV, M4V or 3GP input a lossless turn edits boxes instead
 * of packets: the output is the input's bytes (copy_file_range: a reflink
 * where the file system makes one) with the 36-byte matrix of each video
 * track's tkhd rewritten, every video track turned by the same degrees
 * (in a fragmented file too, whose matrices are in its moov), every other
 * track, sample entry and box kept as it was; an index (moov) found after
 * the media is moved in front of it, every chunk offset shifted by its
 * size. The output keeps the input's brand (ftyp) whichever of .mp4, .m4v
 * or .mov it is named. A file whose boxes cannot be read whole fails with
 * "lossless turn: " and the reason (a box past the end of the file or of
 * its parent, one smaller than its header, a size of 0 within the index,
 * boxes nested too deep or too many, no moov or two, a chunk offset past
 * the file or into the index, a 32-bit offset that would pass 4 GiB, a
 * fragmented file, sample auxiliary offsets (saio) or item locations
 * (iloc) where the index would move,
 * a movie header with a matrix of its own). Other inputs (Matroska, MPEG-TS,
 * ..., and an MP4 read from a FIFO) are remuxed, the matrix set through
 * the muxer. The box edit's progress counts the bytes written. In place, a job fails
 * with "in place: the input is not an MP4 or MOV file", "in place: the
 * output is not the input", "in place: no write permission", as well as
 * with the refusals above; nothing moves, so an index after the media
 * stays there. A box edit's result ends with
 * "edited":{"matrices":N,"index_moved":B,"in_place":B}: the video tracks
 * whose matrix changed, whether the index moved, whether the input itself
 * was written.
 * crf and size_ratio exclude each other. Returns what spindrel_start does,
 * or SPINDREL_START_BAD_OPTIONS (-7), SPINDREL_START_UNKNOWN_OPTION (-8),
 * SPINDREL_START_BAD_OPTION_VALUE (-9), before any slot is taken. */
SPINDREL_API int spindrel_start_with(const char *in_path, const char *out_path,
                                     int degrees, const char *options);

/* State of job id (SPINDREL_JOB_OPENING 1, _RUNNING 2, _DONE 3, _FAILED 5), or
 * SPINDREL_STATUS_BAD_ID (-1) for an id that does not name a held slot
 * (every id in the probe-only build). */
SPINDREL_API int spindrel_status(int id);

/* {"state":N,"percent":F.F,"processed_ms":N,"total_ms":N,"frames":N},
 * or {"error":"bad id"}. Valid until the next progress call for the same id
 * (the bad-id text is constant). */
SPINDREL_API const char *spindrel_progress(int id);

/* Done or running: {"state":N,"ok":true|false,"out_path":"...",
 *   "out_size_bytes":N,"width":N,"height":N,"degrees":N,"duration_ms":N,
 *   "frames":N,"elapsed_ms":N}
 *   out_path is the absolute path the job resolved at start.
 *   The engine build adds, in this order, what the job chose:
 *   "video_codec":"h264"|"hevc"|... (the output's video codec, copied or
 *   encoded; null without video), "crf":N, "crf_max":N (the rate factor's
 *   ceiling under the cap), "maxrate_kbps":N, "bufsize_kbps":N (the cap),
 *   each null where the job has none (a copy, a CRF of the host's), and
 *   "size_ratio":F, the output's size over the input file's (null while
 *   running, or for an input that is not a regular file).
 * Failed: {"state":5,"ok":false,"error":"..."}
 * Bad id: {"error":"bad id"}
 * Valid until the next result call for the same id. */
SPINDREL_API const char *spindrel_result(int id);

/* Asks job id to stop; a cancelled job fails with "cancelled". Does nothing
 * for a bad id. */
SPINDREL_API void spindrel_cancel(int id);

/* Releases job id's slot, deleting its output file unless the job finished
 * successfully. A running job is cancelled first, and free returns only once
 * the job has stopped reading and writing, a second free of the same id from
 * another thread too. A video encoder still busy with a picture when the job
 * was cancelled (libx265 cannot be interrupted) finishes it and closes on a
 * thread of its own, holding nothing of the job's or the slot's; unloading
 * the library waits for it. Only a file the job created is ever deleted: its temporary,
 * through the folder it opened, while that is still the file it made.
 * Does nothing for a bad id. */
SPINDREL_API void spindrel_free(int id);

/* "1.0.0 (probe-only POSIX, libavformat MAJOR.MINOR.MICRO)", or in the engine
 * build "1.0.0 (POSIX, libavformat MAJOR.MINOR.MICRO)", the libavformat
 * version being the one the library was built against. Same pointer and
 * text on every call. */
SPINDREL_API const char *spindrel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* SPINDREL_H */
