/* A minimal host: prints the version text, then the probe text of every
 * path named on the command line, each exactly as the library returns it. */
#include <stdio.h>

#include "spindrel.h"

int main(int argc, char **argv)
{
    printf("%s\n", spindrel_version());
    for (int i = 1; i < argc; i++)
        printf("%s\n", spindrel_probe(argv[i]));
    return 0;
}
