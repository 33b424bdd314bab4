// tavinfo: writes (-s text) or reads one member of (-g key) the device
// information record in the EEPROM. With both only the write is done, with
// neither nothing. Unknown options are reported by getopt and ignored.
#include "commands.h"

#include <unistd.h>

int main(int argc, char **argv) {
    const char *text = nullptr;
    const char *key = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "g:s:")) != -1) {
        switch (opt) {
        case 'g':
            key = optarg;
            break;
        case 's':
            text = optarg;
            break;
        default:
            break;
        }
    }
    if (text) {
        return write_record(text);
    }
    if (key) {
        return read_member(key);
    }
    return 0;
}
