# Unit tests of the roaming daemon's logic and a system test of the daemon.
tav_add_gtest(test_roam_logic
    SOURCES roam_cycle_test.cpp roam_freq_test.cpp roam_settings_test.cpp
    LIBS tav_roam)
