/* spindrel-probe: prints what the library reads of each file named, one
 * JSON text per line with the file's path in front,
 * {"path":"clip.mp4","ok":true,...} or {"path":"x","ok":false,"error":...}.
 * Every line is valid UTF-8: bytes of a path that are not UTF-8 are written
 * as \udcXX escapes. --version prints the library's version text; -v lets
 * FFmpeg's own log through to stderr, which is otherwise kept quiet.
 * In the engine build --content adds, at the end of each line, the turn the
 * library reads from what the clip shows, "content_turn":0|90|180|270|null,
 * and why, "content_evidence":"faces in 7 of 8 frames".
 * Exits 1 when any probe failed, 2 on a usage error. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavutil/log.h>

#include "spindrel.h"
#include "text_out.h"

/* A usage mistake is one line, as spindrel-rotate says it: the whole usage
 * is for --help. */
static int usage_error(const char *why, const char *arg)
{
    fprintf(stderr, "spindrel-probe: %s%s (try --help)\n", why, arg ? arg : "");
    return 2;
}

static int usage(FILE *to)
{
    fprintf(to, "usage: spindrel-probe FILE...\n"
                "       spindrel-probe -v|--verbose FILE...\n"
#ifdef SPINDREL_ENGINE
                "       spindrel-probe --content FILE...\n"
#endif
                "       spindrel-probe -V|--version\n"
                "  prints one JSON text per line for each FILE, its \"path\" first;\n"
                "  -v lets FFmpeg's own log through to stderr\n"
#ifdef SPINDREL_ENGINE
                "  --content adds the turn read from the faces the clip shows\n"
#endif
                );
    return to == stdout ? 0 : 2;
}

#ifdef SPINDREL_ENGINE
/* The probe's text without its closing brace, then the content's two keys:
 * a content text that is not ok gives a null turn with its error as the
 * evidence. Both texts are copied before the next call writes them. */
static void put_content(const char *path, const char *probe_text)
{
    static char head[65536];
    snprintf(head, sizeof head, "%s", probe_text + 1);
    size_t n = strlen(head);
    if (n && head[n - 1] == '}')
        head[n - 1] = '\0';
    put_json_utf8(stdout, head);
    const char *c = spindrel_content(path);
    const char *turn = "null";
    char number[8];
    const char *at = strstr(c, "\"content_turn\":");
    if (at && at[15] != 'n') {
        snprintf(number, sizeof number, "%d", atoi(at + 15));
        turn = number;
    }
    char evidence[512] = "";
    const char *key = strstr(c, "\"content_evidence\":\"");
    if (!key)
        key = strstr(c, "\"error\":\"");
    if (key) {
        const char *from = strchr(key + 1, ':') + 2, *end = from;
        while (*end && *end != '"')
            end += (*end == '\\' && end[1]) ? 2 : 1;
        snprintf(evidence, sizeof evidence, "%.*s", (int)(end - from), from);
    }
    printf(",\"content_turn\":%s,\"content_evidence\":\"", turn);
    put_json_utf8(stdout, evidence);
    fputs("\"}", stdout);
}
#endif

int main(int argc, char **argv)
{
    int first = 1, options = 1, verbose = 0;
#ifdef SPINDREL_ENGINE
    int content = 0;
#endif
    for (int i = 1; i < argc && options; i++) {
        const char *arg = argv[i];
        if (!strcmp(arg, "--")) {
            options = 0;
        } else if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
            return usage(stdout);
        } else if (!strcmp(arg, "-V") || !strcmp(arg, "--version")) {
            printf("%s\n", spindrel_version());
            return 0;
        } else if (!strcmp(arg, "-v") || !strcmp(arg, "--verbose")) {
            verbose = 1;
#ifdef SPINDREL_ENGINE
        } else if (!strcmp(arg, "--content")) {
            content = 1;
#endif
        } else if (arg[0] == '-' && arg[1] != '\0') {
            return usage_error("unknown option ", arg);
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
#ifdef SPINDREL_ENGINE
        if (options && !strcmp(argv[i], "--content"))
            continue;
#endif
        files++;
        const char *text = spindrel_probe(argv[i]);
        fputs("{\"path\":", stdout);
        put_json_string(stdout, argv[i]);
        fputc(',', stdout);
#ifdef SPINDREL_ENGINE
        if (content)
            put_content(argv[i], text);
        else
#endif
            put_json_utf8(stdout, text + 1); /* the text is one object: "{..." */
        fputc('\n', stdout);
        /* Every failure text starts this way; a success starts {"ok":true. */
        if (strncmp(text, "{\"ok\":false", 11) == 0)
            status = 1;
    }
    if (files == 0)
        return usage_error("no FILE to probe", NULL);
    return status;
}
