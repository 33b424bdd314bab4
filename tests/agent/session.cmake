# The agent's frame and MQTT session: command line, daemon mode, signals,
# credentials and the session's state table as units; the built tavac
# against a real mosquitto, the host bus and recorded hotplug events.
tav_add_gtest(test_agent_session
    SOURCES options_test.cpp session_credentials_test.cpp session_daemonize_test.cpp
            session_signals_test.cpp broker_states_test.cpp
            session_resume_test.cpp session_delivery_test.cpp
    LIBS tav_agent)
target_include_directories(test_agent_session PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)

tav_add_system_test(session_cmdline session_cmdline_test.py)
tav_add_system_test(session_daemon session_daemon_test.py)
tav_add_system_test(session_mqtt session_mqtt_test.py)
tav_add_system_test(session_keepalive session_keepalive_test.py)
tav_add_system_test(session_blackhole session_blackhole_test.py)
tav_add_system_test(session_startup session_startup_test.py)
tav_add_system_test(session_resend session_resend_test.py)
