/* The trivial worker of the agent benchmark: prints a topic line, then the
 * envelope it was given twice, one line each. */
#include <stdio.h>

int main(int argc, char **argv) {
    const char *envelope = argc > 2 ? argv[2] : "";
    printf("reply/bench\n%s\n%s\n", envelope, envelope);
    return 0;
}
