/* probe.c */
#include <stdio.h>
#include <string.h>
#include <spindrel.h>

/* Prints the library's version, or its probe text for the first argument, NULL without one. */
int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--version") == 0)
        puts(spindrel_version());
    else
        puts(spindrel_probe(argc > 1 ? argv[1] : NULL));
    return 0;
}
