# The bus connection keeper. It prints nothing itself: each program hands it
# its own print function and texts.
add_library(tav_bus STATIC ${CMAKE_CURRENT_SOURCE_DIR}/bus.cpp)
target_include_directories(tav_bus PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tav_bus PUBLIC openwrt::ubus openwrt::ubox)
target_compile_options(tav_bus PRIVATE ${TAV_PROGRAM_CXX_FLAGS})
