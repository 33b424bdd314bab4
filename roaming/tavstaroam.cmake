# tavstaroam, the station roaming daemon. Its decisions live in tav_roam,
# which has no OpenWrt library in it, so that unit tests drive them with
# scripted seams; the program adds the seams' real side and the loop.
add_library(tav_roam STATIC
    ${CMAKE_CURRENT_LIST_DIR}/decimal.cpp
    ${CMAKE_CURRENT_LIST_DIR}/freq_list.cpp
    ${CMAKE_CURRENT_LIST_DIR}/line_pieces.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roam_cycle.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roam_settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/roam_tick.cpp)
target_include_directories(tav_roam PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(tav_roam PRIVATE ${TAV_PROGRAM_CXX_FLAGS})
target_link_libraries(tav_roam PUBLIC tav_log)
