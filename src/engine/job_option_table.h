/*
 * The job options of spindrel_start_with: the keys, the names a string
 * value may take and the range of each number. The engine reads a host's
 * options text against them (options.cpp) and spindrel-rotate checks its
 * encoder options against them before any job (examples/rotate.c); C and
 * C++ alike, nothing exported.
 */
#ifndef SPINDREL_ENGINE_JOB_OPTION_TABLE_H
#define SPINDREL_ENGINE_JOB_OPTION_TABLE_H

/* The keys, in the order of the bits that mark each one seen; "in_place"
 * alone takes true or false. */
static const char *const job_option_keys[] = {"codec", "crf", "size_ratio", "preset", "mode",
                                                "in_place"};

/* "codec", in the order of enum job_codec. */
static const char *const job_codec_names[] = {"keep", "h264", "hevc"};

/* "preset": x264's and x265's names, fastest first. */
static const char *const job_preset_names[] = {"ultrafast", "superfast", "veryfast",
                                               "faster",    "fast",      "medium",
                                               "slow",      "slower",    "veryslow"};

/* "mode", in the order of enum job_mode. */
static const char *const job_mode_names[] = {"reencode", "lossless"};

/* "crf": a whole number from JOB_CRF_MIN to JOB_CRF_MAX. "size_ratio": the
 * output's video bitrate at most this many times the source's. Written as
 * the texts say them, so that a message can quote them (JOB_TEXT). */
#define JOB_CRF_MIN 0
#define JOB_CRF_MAX 51
#define JOB_SIZE_RATIO_MIN 0.05
#define JOB_SIZE_RATIO_MAX 4

#define JOB_TEXT_(x) #x
#define JOB_TEXT(x) JOB_TEXT_(x)

#endif /* SPINDREL_ENGINE_JOB_OPTION_TABLE_H */
