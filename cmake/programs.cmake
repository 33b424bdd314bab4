# One switch per program. The OpenWrt package turns on the programs of the
# packages selected in its configuration, and the build looks only for the
# libraries that those programs link: a buildroot stages just the libraries
# that the selected packages depend on.
#
# Gives TAV_OPENWRT_PARTS (the OpenWrt libraries needed: ubox, ubus, uci,
# iwinfo) and TAV_NEED_JSONC, TAV_NEED_MOSQUITTO, TAV_NEED_CJSON.
set(TAV_PROGRAMS tavstaroam station_networks tavac tavdis tavinfo)
option(TAV_BUILD_TAVSTAROAM "Build tavstaroam, the station roaming daemon" ON)
option(TAV_BUILD_STATION_NETWORKS "Build station_networks, the station profile writer" ON)
option(TAV_BUILD_TAVAC "Build tavac, the controller agent" ON)
option(TAV_BUILD_TAVDIS "Build tavdis, the discovery daemon, and its launcher" ON)
option(TAV_BUILD_TAVINFO "Build tavinfo, the device information tool" ON)

# The tests and the fuzz targets cover every program.
foreach(program ${TAV_PROGRAMS})
    string(TOUPPER ${program} _switch)
    if(NOT TAV_BUILD_${_switch} AND (TAV_TESTS OR TAV_FUZZ))
        message(FATAL_ERROR "TAV_BUILD_${_switch}=OFF needs TAV_TESTS=OFF and TAV_FUZZ=OFF: "
                            "the tests cover every program")
    endif()
endforeach()

# What each program links (libuci itself links libubox).
set(TAV_OPENWRT_PARTS "")
set(TAV_NEED_JSONC OFF)
set(TAV_NEED_MOSQUITTO OFF)
set(TAV_NEED_CJSON OFF)
if(TAV_BUILD_TAVSTAROAM)
    list(APPEND TAV_OPENWRT_PARTS ubox uci iwinfo)
endif()
if(TAV_BUILD_STATION_NETWORKS)
    list(APPEND TAV_OPENWRT_PARTS ubox uci)
endif()
if(TAV_BUILD_TAVAC)
    list(APPEND TAV_OPENWRT_PARTS ubox ubus)
    set(TAV_NEED_JSONC ON)
    set(TAV_NEED_MOSQUITTO ON)
endif()
if(TAV_BUILD_TAVDIS)
    list(APPEND TAV_OPENWRT_PARTS ubox ubus)
    set(TAV_NEED_JSONC ON)
endif()
if(TAV_BUILD_TAVINFO)
    set(TAV_NEED_CJSON ON)
endif()
list(REMOVE_DUPLICATES TAV_OPENWRT_PARTS)
