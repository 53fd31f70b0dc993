/* A minimal host of the engine build: turns IN into OUT by DEGREES
 * clockwise, printing the progress text while the job runs and the result
 * text at its end. Exits 0 when the job is done, 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "spindrel.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s IN OUT DEGREES\n", argv[0]);
        return 2;
    }
    int id = spindrel_start(argv[1], argv[2], atoi(argv[3]));
    if (id < 0) {
        fprintf(stderr, "start refused: %d\n", id);
        return 1;
    }
    const struct timespec tick = {0, 200 * 1000 * 1000};
    int state;
    while ((state = spindrel_status(id)) != 3 && state != 5) {
        printf("%s\n", spindrel_progress(id));
        nanosleep(&tick, NULL);
    }
    printf("%s\n", spindrel_result(id));
    spindrel_free(id);
    return state == 3 ? 0 : 1;
}
