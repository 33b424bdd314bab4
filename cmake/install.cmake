# Install rules: the programs that are built, and the discovery launcher,
# into sbin under the prefix (/usr for the OpenWrt package, whose build runs
# the install step into its staging directory).
foreach(program ${TAV_PROGRAMS})
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION sbin)
    endif()
endforeach()
if(TARGET tavdis)
    install(PROGRAMS ${PROJECT_SOURCE_DIR}/discovery/tavdis.sh DESTINATION sbin)
endif()

# A program that is switched on and has no target would only show up as a
# missing file when the package is assembled.
foreach(program ${TAV_PROGRAMS})
    string(TOUPPER ${program} _switch)
    if(TAV_BUILD_${_switch} AND NOT TARGET ${program})
        message(FATAL_ERROR "TAV_BUILD_${_switch} is on but ${program} has no build target")
    endif()
endforeach()
