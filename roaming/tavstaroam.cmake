# tavstaroam, the station roaming daemon. Its decisions live in tav_roam,
# which has no OpenWrt library in it, so that unit tests drive them with
# scripted seams; the program adds the seams' real side and the loop.
add_library(tav_roam STATIC
    ${CMAKE_CURRENT_LIST_DIR}/freq_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/line_pieces.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roam_cycle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roam_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roam_tick.cpp)
target_include_directories(tav_roam PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(tav_roam PRIVATE ${TAV_PROGRAM_CXX_FLAGS})
target_link_libraries(tav_roam PUBLIC tav_log tav_decimal)

# The real side of the seams: iwinfo, processes, time, the file system,
# and the signal set-up.
if(TARGET openwrt::ubox AND TARGET openwrt::iwinfo AND TARGET tav_uci_option)
    add_library(tav_roam_io STATIC
        ${CMAKE_CURRENT_LIST_DIR}/iwinfo_link.cpp
        ${CMAKE_CURRENT_LIST_DIR}/exec_commands.cpp
        ${CMAKE_CURRENT_LIST_DIR}/sleep_clock.cpp
        ${CMAKE_CURRENT_LIST_DIR}/marker_file.cpp
        ${CMAKE_CURRENT_LIST_DIR}/status_file.cpp)
    target_include_directories(tav_roam_io PUBLIC ${CMAKE_CURRENT_LIST_DIR})
    target_compile_options(tav_roam_io PRIVATE ${TAV_PROGRAM_CXX_FLAGS})
    target_link_libraries(tav_roam_io PUBLIC tav_roam tav_term_signal openwrt::ubox openwrt::iwinfo)

    add_executable(tavstaroam
        ${CMAKE_CURRENT_LIST_DIR}/main.cpp
        ${CMAKE_CURRENT_LIST_DIR}/roam_timer.cpp)
    target_compile_options(tavstaroam PRIVATE ${TAV_PROGRAM_CXX_FLAGS})
    target_link_libraries(tavstaroam PRIVATE tav_roam_io tav_roam tav_uci_option tav_log
                          openwrt::ubox openwrt::iwinfo openwrt::uci)
endif()
