/*
 * spindrel, engine build: the job options text. A flat JSON object of
 * strings and numbers, read by hand: the keys are few and fixed, and a
 * host's text must never reach further than its own bytes.
 */
#include "options.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "job_option_table.h"
#include "spindrel.h"

void job_options_default(job_options *o)
{
    memset(o, 0, sizeof *o);
    o->codec = JOB_CODEC_KEEP;
    o->crf = -1;
    o->size_ratio = 0.0;
    o->mode = JOB_MODE_REENCODE;
}

static const char *skip_space(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
    return p;
}

/* A JSON string of printable ASCII without escapes into buf (cap bytes with
 * the terminator); NULL for anything else. Option names and values never
 * need more. */
static const char *read_string(const char *p, char *buf, size_t cap)
{
    if (*p != '"')
        return NULL;
    p++;
    size_t n = 0;
    while (*p != '"') {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c >= 0x7f || c == '\\' || n + 1 >= cap)
            return NULL;
        buf[n++] = (char)c;
        p++;
    }
    buf[n] = '\0';
    return p + 1;
}

static const char *skip_digits(const char *p)
{
    while (*p >= '0' && *p <= '9')
        p++;
    return p;
}

/* A JSON number, as JSON writes one: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?;
 * NULL where there is none. strtod alone also takes hexadecimal ("0x10"),
 * leading zeros ("020") and bare points ("20.", ".5"), which no JSON
 * writer makes and a host's own reader would read otherwise or refuse. */
static const char *read_number(const char *p, double *v)
{
    const char *q = p + (*p == '-');
    if (*q == '0')
        q++;
    else if (*q >= '1' && *q <= '9')
        q = skip_digits(q);
    else
        return NULL;
    if (*q == '.') {
        if (!(q[1] >= '0' && q[1] <= '9'))
            return NULL;
        q = skip_digits(q + 1);
    }
    if (*q == 'e' || *q == 'E') {
        q += q[1] == '+' || q[1] == '-' ? 2 : 1;
        if (!(*q >= '0' && *q <= '9'))
            return NULL;
        q = skip_digits(q);
    }
    char *end = NULL;
    *v = strtod(p, &end); /* the job's thread runs in the C locale */
    if (end != q || !isfinite(*v))
        return NULL;
    return end;
}

enum value_kind {
    VALUE_STRING,
    VALUE_NUMBER,
    VALUE_BOOL,
};

#define COUNT_OF(a) (sizeof(a) / sizeof *(a))

/* The names stand in the order of the enums they are read into. */
static_assert(COUNT_OF(job_codec_names) == JOB_CODEC_HEVC + 1, "a codec name for each job_codec");
static_assert(COUNT_OF(job_mode_names) == JOB_MODE_LOSSLESS + 1, "a mode name for each job_mode");

/* Where str is among names, or -1. */
static int name_index(const char *const *names, size_t count, const char *str)
{
    for (size_t i = 0; i < count; i++)
        if (strcmp(str, names[i]) == 0)
            return (int)i;
    return -1;
}

/* One key's value into o. Returns 0, SPINDREL_START_UNKNOWN_OPTION or
 * SPINDREL_START_BAD_OPTION_VALUE. */
static int set_option(job_options *o, const char *key, value_kind kind, const char *str,
                      double num)
{
    if (strcmp(key, "codec") == 0) {
        int codec = kind == VALUE_STRING ? name_index(job_codec_names, COUNT_OF(job_codec_names), str) : -1;
        if (codec < 0)
            return SPINDREL_START_BAD_OPTION_VALUE;
        o->codec = (job_codec)codec;
        return 0;
    }
    if (strcmp(key, "crf") == 0) {
        if (kind != VALUE_NUMBER || num != floor(num) || num < JOB_CRF_MIN || num > JOB_CRF_MAX)
            return SPINDREL_START_BAD_OPTION_VALUE;
        o->crf = (int)num;
        return 0;
    }
    if (strcmp(key, "size_ratio") == 0) {
        if (kind != VALUE_NUMBER || !(num >= JOB_SIZE_RATIO_MIN && num <= JOB_SIZE_RATIO_MAX))
            return SPINDREL_START_BAD_OPTION_VALUE;
        o->size_ratio = num;
        return 0;
    }
    if (strcmp(key, "preset") == 0) {
        int preset = kind == VALUE_STRING ? name_index(job_preset_names, COUNT_OF(job_preset_names), str) : -1;
        if (preset < 0)
            return SPINDREL_START_BAD_OPTION_VALUE;
        strcpy(o->preset, job_preset_names[preset]);
        return 0;
    }
    if (strcmp(key, "mode") == 0) {
        int mode = kind == VALUE_STRING ? name_index(job_mode_names, COUNT_OF(job_mode_names), str) : -1;
        if (mode < 0)
            return SPINDREL_START_BAD_OPTION_VALUE;
        o->mode = (job_mode)mode;
        return 0;
    }
    if (strcmp(key, "in_place") == 0) {
        if (kind != VALUE_BOOL)
            return SPINDREL_START_BAD_OPTION_VALUE;
        o->in_place = num != 0;
        return 0;
    }
    return SPINDREL_START_UNKNOWN_OPTION;
}

int job_options_parse(const char *text, job_options *o)
{
    job_options_default(o);
    if (!text || !*text)
        return 0;
    const char *p = skip_space(text);
    if (*p++ != '{')
        return SPINDREL_START_BAD_OPTIONS;
    p = skip_space(p);
    unsigned seen = 0; /* a key given twice is a mistake of the host's */
    int refusal = 0;   /* the first key's refusal; the text is read to its end first */
    if (*p == '}')
        p++;
    else
        for (;;) {
            char key[32], str[32];
            double num = 0;
            value_kind kind;
            p = read_string(p, key, sizeof key);
            if (!p)
                return SPINDREL_START_BAD_OPTIONS;
            p = skip_space(p);
            if (*p++ != ':')
                return SPINDREL_START_BAD_OPTIONS;
            p = skip_space(p);
            const char *after;
            if (*p == '"') {
                kind = VALUE_STRING;
                after = read_string(p, str, sizeof str);
                if (!after) /* a string too long for any value is a bad value */
                    return SPINDREL_START_BAD_OPTIONS;
            } else if ((strncmp(p, "true", 4) == 0 || strncmp(p, "false", 5) == 0) &&
                       strcmp(key, "in_place") == 0) {
                /* true and false are read for the one key that takes them;
                 * elsewhere they stay what no option's text holds. */
                kind = VALUE_BOOL;
                str[0] = '\0';
                num = *p == 't';
                after = p + (*p == 't' ? 4 : 5);
            } else {
                kind = VALUE_NUMBER;
                str[0] = '\0';
                after = read_number(p, &num);
                if (!after)
                    return SPINDREL_START_BAD_OPTIONS;
            }
            p = skip_space(after);
            for (unsigned i = 0; i < COUNT_OF(job_option_keys); i++)
                if (strcmp(key, job_option_keys[i]) == 0) {
                    if (seen & (1u << i) && !refusal)
                        refusal = SPINDREL_START_BAD_OPTION_VALUE;
                    seen |= 1u << i;
                }
            int rc = set_option(o, key, kind, str, num);
            if (rc && !refusal)
                refusal = rc;
            if (*p == ',') {
                p = skip_space(p + 1);
                continue;
            }
            if (*p++ != '}')
                return SPINDREL_START_BAD_OPTIONS;
            break;
        }
    if (*skip_space(p) != '\0')
        return SPINDREL_START_BAD_OPTIONS;
    if (refusal)
        return refusal;
    /* A quality is one number: a CRF, or a size against the source. A
     * lossless turn encodes nothing, so it takes no encoder option. */
    if (o->crf >= 0 && o->size_ratio > 0)
        return SPINDREL_START_BAD_OPTION_VALUE;
    if (o->mode == JOB_MODE_LOSSLESS &&
        (o->crf >= 0 || o->size_ratio > 0 || o->preset[0] || o->codec != JOB_CODEC_KEEP))
        return SPINDREL_START_BAD_OPTION_VALUE;
    /* Only the display matrix can be written into the file itself. */
    if (o->in_place && o->mode != JOB_MODE_LOSSLESS)
        return SPINDREL_START_BAD_OPTION_VALUE;
    return 0;
}
