# Flow control of the agent: the wait queue, the decisions on reading from
# the broker and publishing worker lines, the worker limit setting, and
# worker lines waiting for the publish window in the outbox.
set(_agent_dir ${PROJECT_SOURCE_DIR}/agent)

tav_add_gtest(flow_control_test SOURCES flow_control_test.cpp
    ${_agent_dir}/flow_control.cpp ${_agent_dir}/number_setting.cpp ${_agent_dir}/wait_queue.cpp
    ${_agent_dir}/line_splitter.cpp ${_agent_dir}/worker_output.cpp ${_agent_dir}/outbox.cpp ${_agent_dir}/stats.cpp
    LIBS tav_log)
target_include_directories(flow_control_test PRIVATE ${_agent_dir} ${PROJECT_SOURCE_DIR}/common
    ${PROJECT_SOURCE_DIR}/tests/common)
