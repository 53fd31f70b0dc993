/* A minimal host: prints the version text, then the probe text of every
 * path named on the command line, each exactly as the library returns it.
 * Exits 1 when any of those probes failed, so scripts can tell. */
#include <stdio.h>
#include <string.h>

#include "spindrel.h"

int main(int argc, char **argv)
{
    int status = 0;
    printf("%s\n", spindrel_version());
    for (int i = 1; i < argc; i++) {
        const char *text = spindrel_probe(argv[i]);
        printf("%s\n", text);
        /* Every failure text starts this way; a success starts {"ok":true. */
        if (strncmp(text, "{\"ok\":false", 11) == 0)
            status = 1;
    }
    return status;
}
