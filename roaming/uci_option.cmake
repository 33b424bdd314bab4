# The UCI option reader that tavstaroam and station_networks share.
add_library(tav_uci_option STATIC ${CMAKE_CURRENT_LIST_DIR}/uci_option.cpp)
target_include_directories(tav_uci_option PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tav_uci_option PUBLIC openwrt::uci)
target_compile_options(tav_uci_option PRIVATE ${TAV_PROGRAM_CXX_FLAGS})
