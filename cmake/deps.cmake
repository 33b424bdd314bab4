# Libraries that Debian and OpenWrt both package with pkg-config files, each
# looked for only when a program that is built links it (cmake/programs.cmake).
find_package(PkgConfig REQUIRED)
if(TAV_NEED_JSONC)
    pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
endif()
if(TAV_NEED_MOSQUITTO)
    pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
endif()
if(TAV_NEED_CJSON)
    pkg_check_modules(CJSON REQUIRED IMPORTED_TARGET libcjson)
endif()
