# 32-bit little-endian ARM with hardware floating point, the processor of
# most current routers: Debian's g++-arm-linux-gnueabihf and armhf multiarch
# libraries, tests under qemu-arm (scripts/cross-test.sh armhf).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TAV_CROSS_TRIPLET arm-linux-gnueabihf)
set(TAV_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
