# 64-bit big-endian IBM Z, Debian's big-endian architecture: the byte order
# of MIPS routers. Debian's g++-s390x-linux-gnu; json-c, libmosquitto, cJSON
# and GoogleTest from Debian's sources when the s390x packages cannot be
# installed (scripts/cross-deps.sh), tests under qemu-s390x
# (scripts/cross-test.sh s390x).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TAV_CROSS_TRIPLET s390x-linux-gnu)
set(TAV_CROSS_QEMU qemu-s390x)
# Debian's libc6:s390x cannot always be installed beside the host's libc6
# (its version lags by an update): the cross compiler's runtime serves.
set(TAV_CROSS_RUNTIME /usr/s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
