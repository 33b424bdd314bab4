# OpenWrt's libubox, libubus, libuci and libiwinfo install no pkg-config files:
# look for their headers and libraries by name. When they are missing (a
# Debian host), platform/ provides host stand-ins with the same headers.
# Never a mix: either all four are the real ones or all four are ours.
#
# Targets for the programs: openwrt::ubox, openwrt::ubus, openwrt::uci,
# openwrt::iwinfo.

find_path(OPENWRT_UBOX_INCLUDE libubox/uloop.h)
find_path(OPENWRT_UBUS_INCLUDE libubus.h)
find_path(OPENWRT_UCI_INCLUDE uci.h)
find_path(OPENWRT_IWINFO_INCLUDE iwinfo.h)
find_library(OPENWRT_UBOX_LIB ubox)
find_library(OPENWRT_UBUS_LIB ubus)
find_library(OPENWRT_UCI_LIB uci)
find_library(OPENWRT_IWINFO_LIB iwinfo)

set(_openwrt_found TRUE)
foreach(v OPENWRT_UBOX_INCLUDE OPENWRT_UBUS_INCLUDE OPENWRT_UCI_INCLUDE OPENWRT_IWINFO_INCLUDE
          OPENWRT_UBOX_LIB OPENWRT_UBUS_LIB OPENWRT_UCI_LIB OPENWRT_IWINFO_LIB)
    if(NOT ${v})
        set(_openwrt_found FALSE)
    endif()
endforeach()

if(TAV_HOST_PLATFORM STREQUAL "ON")
    set(TAV_USE_HOST_PLATFORM TRUE)
elseif(TAV_HOST_PLATFORM STREQUAL "OFF")
    if(NOT _openwrt_found)
        message(FATAL_ERROR "TAV_HOST_PLATFORM=OFF but the OpenWrt libraries were not all found")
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
    message(STATUS "OpenWrt libraries: host stand-ins from platform/")
    add_subdirectory(${PROJECT_SOURCE_DIR}/platform ${PROJECT_BINARY_DIR}/platform)
else()
    message(STATUS "OpenWrt libraries: ${OPENWRT_UBOX_LIB} ${OPENWRT_UBUS_LIB} ${OPENWRT_UCI_LIB} ${OPENWRT_IWINFO_LIB}")
    _tav_import(ubox "${OPENWRT_UBOX_LIB}" "${OPENWRT_UBOX_INCLUDE}")
    _tav_import(ubus "${OPENWRT_UBUS_LIB}" "${OPENWRT_UBUS_INCLUDE}")
    _tav_import(uci "${OPENWRT_UCI_LIB}" "${OPENWRT_UCI_INCLUDE}")
    _tav_import(iwinfo "${OPENWRT_IWINFO_LIB}" "${OPENWRT_IWINFO_INCLUDE}")
    set_property(TARGET openwrt::ubus APPEND PROPERTY INTERFACE_LINK_LIBRARIES openwrt::ubox)
    set_property(TARGET openwrt::uci APPEND PROPERTY INTERFACE_LINK_LIBRARIES openwrt::ubox)
endif()
