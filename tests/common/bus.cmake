# The bus connection keeper against the real host bus daemon.
if(TARGET tav_bus AND TARGET platform_ubus)
    add_executable(bus_probe ${CMAKE_CURRENT_SOURCE_DIR}/bus_probe.cpp)
    target_link_libraries(bus_probe PRIVATE tav_bus)
    target_compile_options(bus_probe PRIVATE ${TAV_PROGRAM_CXX_FLAGS})
    set_target_properties(bus_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    tav_add_system_test(bus_keeper_test bus_keeper_test.py TIMEOUT 300)
endif()
