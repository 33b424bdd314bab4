/* The texts of the C library that the programs of this build are linked
 * with, for the tests that compare a program's message with them (glibc's
 * and musl's wording differ):
 *   libc_text strerror ERRNO...             each error's text, one a line
 *   libc_text getopt NAME OPTSTRING ARG...  getopt's diagnostic on
 *                                           standard error for the first bad
 *                                           option of the command line
 *                                           NAME ARG...
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "strerror") == 0) {
        for (int i = 2; i < argc; i++) {
            printf("%s\n", strerror(atoi(argv[i])));
        }
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "getopt") == 0) {
        const char *optstring = argv[3];
        argv[3] = argv[2];
        int c;
        while ((c = getopt(argc - 3, argv + 3, optstring)) != -1 && c != '?' && c != ':') {
        }
        return 0;
    }
    fprintf(stderr, "usage: %s strerror ERRNO... | getopt NAME OPTSTRING ARG...\n", argv[0]);
    return 2;
}
