tav_add_gtest(test_uci_option SOURCES ${CMAKE_CURRENT_LIST_DIR}/uci_option_test.cpp
              LIBS tav_uci_option)
