/* spindrel-probe: prints what the library reads of each file named, one
 * JSON text per line with the file's path in front,
 * {"path":"clip.mp4","ok":true,...} or {"path":"x","ok":false,"error":...}.
 * Every line is valid UTF-8: bytes of a path that are not UTF-8 are written
 * as \udcXX escapes. --version prints the library's version text; -v lets
 * FFmpeg's own log through to stderr, which is otherwise kept quiet.
 * Exits 1 when any probe failed, 2 on a usage error. */
#include <stdio.h>
#include <string.h>

#include <libavutil/log.h>

#include "spindrel.h"
#include "text_out.h"

static int usage(FILE *to, const char *why)
{
    if (why)
        fprintf(stderr, "spindrel-probe: %s\n", why);
    fprintf(to, "usage: spindrel-probe FILE...\n"
                "       spindrel-probe -v|--verbose FILE...\n"
                "       spindrel-probe -V|--version\n"
                "  prints one JSON text per line for each FILE, its \"path\" first;\n"
                "  -v lets FFmpeg's own log through to stderr\n");
    return to == stdout ? 0 : 2;
}

int main(int argc, char **argv)
{
    int first = 1, options = 1, verbose = 0;
    for (int i = 1; i < argc && options; i++) {
        const char *arg = argv[i];
        if (!strcmp(arg, "--")) {
            options = 0;
        } else if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
            return usage(stdout, NULL);
        } else if (!strcmp(arg, "-V") || !strcmp(arg, "--version")) {
            printf("%s\n", spindrel_version());
            return 0;
        } else if (!strcmp(arg, "-v") || !strcmp(arg, "--verbose")) {
            verbose = 1;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "spindrel-probe: unknown option %s\n", arg);
            return usage(stderr, NULL);
        }
    }
    /* FFmpeg logs what it thinks of a file it cannot read ("moov atom not
     * found") to stderr; the line on stdout already says it, so the log is
     * kept off unless asked for. The library leaves av_log to its host. */
    if (!verbose)
        av_log_set_level(AV_LOG_QUIET);
    int files = 0, status = 0;
    options = 1;
    for (int i = first; i < argc; i++) {
        if (options && !strcmp(argv[i], "--")) {
            options = 0;
            continue;
        }
        if (options && (!strcmp(argv[i], "-v") || !strcmp(argv[i], "--verbose")))
            continue;
        files++;
        const char *text = spindrel_probe(argv[i]);
        fputs("{\"path\":", stdout);
        put_json_string(stdout, argv[i]);
        fputc(',', stdout);
        put_json_utf8(stdout, text + 1); /* the text is one object: "{..." */
        fputc('\n', stdout);
        /* Every failure text starts this way; a success starts {"ok":true. */
        if (strncmp(text, "{\"ok\":false", 11) == 0)
            status = 1;
    }
    if (files == 0)
        return usage(stderr, "no FILE to probe");
    return status;
}
