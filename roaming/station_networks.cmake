# station_networks: the profile writer as a library the tests drive, and the
# thin tool around it.
add_library(tav_station_networks STATIC ${CMAKE_CURRENT_LIST_DIR}/station_networks.cpp
            ${CMAKE_CURRENT_LIST_DIR}/supplicant_syntax.cpp)
target_include_directories(tav_station_networks PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tav_station_networks PUBLIC tav_uci_option)
target_compile_options(tav_station_networks PRIVATE ${TAV_PROGRAM_CXX_FLAGS})

add_executable(station_networks ${CMAKE_CURRENT_LIST_DIR}/station_networks_main.cpp)
target_link_libraries(station_networks PRIVATE tav_station_networks)
target_compile_options(station_networks PRIVATE ${TAV_PROGRAM_CXX_FLAGS})
