/*
 * spindrel, engine build: the job options text. A flat JSON object of
 * strings and numbers, read by hand: the keys are few and fixed, and a
 * host's text must never reach further than its own bytes.
 */
#include "options.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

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

enum value_kind { VALUE_STRING, VALUE_NUMBER };

/* One key's value into o. Returns 0, SPINDREL_START_UNKNOWN_OPTION or
 * SPINDREL_START_BAD_OPTION_VALUE. */
static int set_option(job_options *o, const char *key, value_kind kind, const char *str,
                      double num)
{
    if (strcmp(key, "codec") == 0) {
        if (kind != VALUE_STRING)
            return SPINDREL_START_BAD_OPTION_VALUE;
        if (strcmp(str, "keep") == 0)
            o->codec = JOB_CODEC_KEEP;
        else if (strcmp(str, "h264") == 0)
            o->codec = JOB_CODEC_H264;
        else if (strcmp(str, "hevc") == 0)
            o->codec = JOB_CODEC_HEVC;
        else
            return SPINDREL_START_BAD_OPTION_VALUE;
        return 0;
    }
    if (strcmp(key, "crf") == 0) {
        if (kind != VALUE_NUMBER || num != floor(num) || num < 0 || num > 51)
            return SPINDREL_START_BAD_OPTION_VALUE;
        o->crf = (int)num;
        return 0;
    }
    if (strcmp(key, "size_ratio") == 0) {
        if (kind != VALUE_NUMBER || !(num >= 0.05 && num <= 4.0))
            return SPINDREL_START_BAD_OPTION_VALUE;
        o->size_ratio = num;
        return 0;
    }
    if (strcmp(key, "preset") == 0) {
        static const char *const k_presets[] = {"ultrafast", "superfast", "veryfast",
                                                "faster",    "fast",      "medium",
                                                "slow",      "slower",    "veryslow"};
        if (kind != VALUE_STRING)
            return SPINDREL_START_BAD_OPTION_VALUE;
        for (const char *name : k_presets)
            if (strcmp(str, name) == 0) {
                strcpy(o->preset, name);
                return 0;
            }
        return SPINDREL_START_BAD_OPTION_VALUE;
    }
    if (strcmp(key, "mode") == 0) {
        if (kind != VALUE_STRING)
            return SPINDREL_START_BAD_OPTION_VALUE;
        if (strcmp(str, "reencode") == 0)
            o->mode = JOB_MODE_REENCODE;
        else if (strcmp(str, "lossless") == 0)
            o->mode = JOB_MODE_LOSSLESS;
        else
            return SPINDREL_START_BAD_OPTION_VALUE;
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
            } else {
                kind = VALUE_NUMBER;
                str[0] = '\0';
                after = read_number(p, &num);
                if (!after)
                    return SPINDREL_START_BAD_OPTIONS;
            }
            p = skip_space(after);
            static const char *const k_keys[] = {"codec", "crf", "size_ratio", "preset", "mode"};
            for (unsigned i = 0; i < sizeof k_keys / sizeof *k_keys; i++)
                if (strcmp(key, k_keys[i]) == 0) {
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
    return 0;
}
