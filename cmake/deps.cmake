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

# Never a mix of the host stand-ins and OpenWrt's headers: an include
# directory of these libraries (OpenWrt's installed beside json-c, say) or
# of the compiler flags (a staging directory's -I) that holds OpenWrt's
# headers would go ahead of platform/'s, and the programs would be compiled
# against OpenWrt's declarations but linked with the stand-ins.
if(TAV_USE_HOST_PLATFORM)
    set(_tav_include_dirs ${JSONC_INCLUDE_DIRS} ${MOSQUITTO_INCLUDE_DIRS} ${CJSON_INCLUDE_DIRS})
    string(REGEX MATCHALL "(^| )-I *[^ ]+" _tav_flag_dirs "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
    foreach(_dir ${_tav_flag_dirs})
        string(REGEX REPLACE "^ ?-I *" "" _dir "${_dir}")
        list(APPEND _tav_include_dirs ${_dir})
    endforeach()
    foreach(_dir ${_tav_include_dirs})
        foreach(_header libubus.h libubox/uloop.h uci.h iwinfo.h)
            if(EXISTS ${_dir}/${_header})
                message(FATAL_ERROR "${_dir} holds OpenWrt's ${_header}, which would go ahead of the "
                                    "host stand-ins' headers (platform/include): install OpenWrt's "
                                    "libraries in a prefix of their own, or build against them "
                                    "(TAV_HOST_PLATFORM=OFF)")
            endif()
        endforeach()
    endforeach()
endif()
