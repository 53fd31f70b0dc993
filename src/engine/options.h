/*
 * A job's options, as spindrel_start_with takes them in a small JSON text.
 * Nothing here is exported.
 */
#ifndef SPINDREL_ENGINE_OPTIONS_H
#define SPINDREL_ENGINE_OPTIONS_H

/* Which video encoder a re-encode uses. */
enum job_codec {
    JOB_CODEC_KEEP, /* the source's family where the encoder exists and the container takes it */
    JOB_CODEC_H264,
    JOB_CODEC_HEVC,
};

/* How the turn is made. */
enum job_mode {
    JOB_MODE_REENCODE, /* the pictures turned and encoded anew */
    JOB_MODE_LOSSLESS, /* every stream copied, the display matrix written for the turn */
};

/* What a start with no options means: every field at its default. */
struct job_options {
    job_codec codec;
    int crf;           /* 0 to 51; -1: the encoder's default for the source */
    double size_ratio; /* output size against the source's, 0.05 to 4; 0: none */
    char preset[16];   /* an x264/x265 preset name; "": the default */
    job_mode mode;
    int in_place; /* a lossless turn written into the input itself */
};

void job_options_default(job_options *o);

/* Parses an options text ({"codec":"hevc","crf":24,...}; NULL or "" is
 * every default) into o. Returns 0, or the start code of the refusal:
 * SPINDREL_START_BAD_OPTIONS for a text that is not one flat JSON object,
 * SPINDREL_START_UNKNOWN_OPTION for a key this engine does not know,
 * SPINDREL_START_BAD_OPTION_VALUE for a value out of its key's range or of
 * the wrong type, or two keys that cannot go together (in_place without
 * the lossless mode among them). */
int job_options_parse(const char *text, job_options *o);

#endif /* SPINDREL_ENGINE_OPTIONS_H */
