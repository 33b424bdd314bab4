# The C++ runtime pieces that the programs use (operator new and delete, the
# library's throw helpers, __cxa_pure_virtual), as an object that is always
# linked whole, so that a program needs no libstdc++.so. With
# -Wl,--as-needed the library then drops out of the program's NEEDED list;
# a program whose code (or a host stand-in it links) still calls into
# libstdc++ keeps it, and works as before.
add_library(tav_cxx_runtime OBJECT ${CMAKE_CURRENT_LIST_DIR}/cxx_runtime.cpp)
target_compile_options(tav_cxx_runtime PRIVATE ${TAV_PROGRAM_CXX_FLAGS})

# tav_use_cxx_runtime(program): the program gets these pieces instead of
# libstdc++.so's. For programs only: a test that links GoogleTest needs the
# full library. Sanitizer builds keep the sanitizer's own operator new and
# delete, which check that every delete matches its new; so does a build
# that gets -fsanitize through its flags (the fuzzing build).
function(tav_use_cxx_runtime program)
    if(TAV_SANITIZE OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
        return()
    endif()
    target_link_libraries(${program} PRIVATE tav_cxx_runtime)
endfunction()
