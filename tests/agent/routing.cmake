# Routing, clients tree, bus object and workers of the agent: unit tests that
# link the unit and its fakes, and system tests against the built tavac.
set(_agent_dir ${PROJECT_SOURCE_DIR}/agent)
set(_agent_test_includes ${_agent_dir} ${PROJECT_SOURCE_DIR}/common ${PROJECT_SOURCE_DIR}/tests/common)

tav_add_gtest(routing_lines_test SOURCES routing_lines_test.cpp
    ${_agent_dir}/line_splitter.cpp ${_agent_dir}/worker_output.cpp ${_agent_dir}/stats.cpp)
target_include_directories(routing_lines_test PRIVATE ${_agent_test_includes})


tav_add_gtest(registry_test SOURCES registry_test.cpp ${_agent_dir}/registry.cpp
    LIBS tav_log openwrt::ubox)
target_include_directories(registry_test PRIVATE ${_agent_test_includes})

tav_add_gtest(routing_messages_test SOURCES routing_messages_test.cpp
    ${_agent_dir}/routing.cpp ${_agent_dir}/registry.cpp ${_agent_dir}/stats.cpp
    LIBS tav_log openwrt::ubox PkgConfig::JSONC PkgConfig::MOSQUITTO)
target_include_directories(routing_messages_test PRIVATE ${_agent_test_includes})

if(TARGET tavac)
    # SECOND_BROKER: these check no log line of mosquitto's, so they run
    # against aedes (MQTT 3.1.1 only) too, as name_aedes.
    tav_add_system_test(routing_worker_system routing_worker_test.py SECOND_BROKER)
    tav_add_system_test(routing_hotplug_system routing_hotplug_test.py SECOND_BROKER)
    tav_add_system_test(bus_object_system bus_object_test.py REAL_BUS SECOND_BROKER)
    tav_add_system_test(agent_stats_system stats_test.py REAL_BUS SECOND_BROKER)
    tav_add_system_test(bus_publish_system bus_publish_test.py REAL_BUS SECOND_BROKER)
    tav_add_system_test(flow_workers_system flow_workers_test.py SECOND_BROKER)
    # The session, routing and flow control against aedes (MQTT 3.1.1 only),
    # where the checks need its own log or the fallback's lines.
    tav_add_system_test(second_broker_system second_broker_test.py)
endif()

tav_add_gtest(worker_spawn_test SOURCES worker_spawn_test.cpp ${_agent_dir}/worker_spawn.cpp
    LIBS tav_child_descriptors)
target_include_directories(worker_spawn_test PRIVATE ${_agent_test_includes})
