# OpenWrt's libubox, libubus, libuci and libiwinfo install no pkg-config files:
# look for their headers and libraries by name. When they are missing (a
# Debian host), platform/ provides host stand-ins with the same headers.
# Never a mix: either all the libraries needed are the real ones or all are
# ours.
#
# Targets for the programs: openwrt::ubox, openwrt::ubus, openwrt::uci,
# openwrt::iwinfo.

# Only the libraries in TAV_OPENWRT_PARTS (cmake/programs.cmake) are looked
# for and made into targets.
set(_openwrt_header_ubox libubox/uloop.h)
set(_openwrt_header_ubus libubus.h)
set(_openwrt_header_uci uci.h)
set(_openwrt_header_iwinfo iwinfo.h)

set(_openwrt_found TRUE)
foreach(part ${TAV_OPENWRT_PARTS})
    string(TOUPPER ${part} _p)
    find_path(OPENWRT_${_p}_INCLUDE ${_openwrt_header_${part}})
    find_library(OPENWRT_${_p}_LIB ${part})
    if(NOT OPENWRT_${_p}_INCLUDE OR NOT OPENWRT_${_p}_LIB)
        set(_openwrt_found FALSE)
    endif()
endforeach()

if(NOT TAV_OPENWRT_PARTS)
    return()
elseif(TAV_HOST_PLATFORM STREQUAL "ON")
    set(TAV_USE_HOST_PLATFORM TRUE)
elseif(TAV_HOST_PLATFORM STREQUAL "OFF")
    if(NOT _openwrt_found)
        message(FATAL_ERROR "TAV_HOST_PLATFORM=OFF but not all of the OpenWrt libraries "
                            "${TAV_OPENWRT_PARTS} were found")
    endif()
    set(TAV_USE_HOST_PLATFORM FALSE)
else()
    if(_openwrt_found)
        set(TAV_USE_HOST_PLATFORM FALSE)
    else()
        set(TAV_USE_HOST_PLATFORM TRUE)
    endif()
endif()

function(_tav_import name lib inc)
    add_library(openwrt::${name} UNKNOWN IMPORTED)
    set_target_properties(openwrt::${name} PROPERTIES
        IMPORTED_LOCATION "${lib}"
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${inc}"
        INTERFACE_INCLUDE_DIRECTORIES "${inc}")
endfunction()

if(TAV_USE_HOST_PLATFORM)
    message(STATUS "OpenWrt libraries: host stand-ins from platform/ (${TAV_OPENWRT_PARTS})")
    set(TAV_PLATFORM_PARTS ${TAV_OPENWRT_PARTS})
    add_subdirectory(${PROJECT_SOURCE_DIR}/platform ${PROJECT_BINARY_DIR}/platform)
else()
    foreach(part ${TAV_OPENWRT_PARTS})
        string(TOUPPER ${part} _p)
        message(STATUS "OpenWrt library ${part}: ${OPENWRT_${_p}_LIB}")
        _tav_import(${part} "${OPENWRT_${_p}_LIB}" "${OPENWRT_${_p}_INCLUDE}")
    endforeach()
    foreach(part ubus uci)
        if(TARGET openwrt::${part})
            set_property(TARGET openwrt::${part} APPEND PROPERTY INTERFACE_LINK_LIBRARIES openwrt::ubox)
        endif()
    endforeach()
endif()
