# Routing, clients tree, bus object and workers of the agent: unit tests that
# link the unit and its fakes, and system tests against the built tavac.
set(_agent_dir ${PROJECT_SOURCE_DIR}/agent)
set(_agent_test_includes ${_agent_dir} ${PROJECT_SOURCE_DIR}/common ${PROJECT_SOURCE_DIR}/tests/common)

tav_add_gtest(routing_lines_test SOURCES routing_lines_test.cpp
    ${_agent_dir}/line_reader.cpp ${_agent_dir}/worker_output.cpp)
target_include_directories(routing_lines_test PRIVATE ${_agent_test_includes})

