# Unit tests of the roaming daemon's logic and of its real seams, and a
# system test of the daemon.
set(_roam_tests ${CMAKE_CURRENT_LIST_DIR})
tav_add_gtest(test_roam_logic
    SOURCES ${_roam_tests}/roam_cycle_test.cpp ${_roam_tests}/roam_freq_test.cpp
            ${_roam_tests}/roam_settings_test.cpp
    LIBS tav_roam)
# The fakes and the units meet through virtual calls; built without RTTI
# like the units, so that the sanitizer's type check sees one kind of
# vtable on both sides.
target_compile_options(test_roam_logic PRIVATE -fno-rtti)
# fd_capture comes from the shared test helpers.
target_include_directories(test_roam_logic PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
if(TARGET tav_roam_io)
    tav_add_gtest(test_roam_io SOURCES ${_roam_tests}/roam_io_test.cpp LIBS tav_roam_io)
    target_compile_options(test_roam_io PRIVATE -fno-rtti)
    target_include_directories(test_roam_io PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
endif()
if(TARGET tavstaroam)
    foreach(t settings changes moves signals startup ticks status cmdline)
        tav_add_system_test(roam_daemon_${t} ${_roam_tests}/roam_${t}_test.py)
    endforeach()
endif()
