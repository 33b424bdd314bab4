#include "marker_file.h"

#include <sys/stat.h>

bool marker_file::present() {
    struct stat st;
    return lstat(path_, &st) == 0;
}
