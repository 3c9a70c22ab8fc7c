# The test data the tests, the benchmarks and the fuzzers share: the generated data, the key from
# a password, the container around a payload (test_data.h) and zlib streams shaped as other
# writers make them (stream_shapes.h). Included from the top level, since the fuzzing build
# leaves the tests out.
find_package(ZLIB REQUIRED)
add_library(kelvaro_test_data STATIC ${CMAKE_CURRENT_LIST_DIR}/test_data.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/stream_shapes.cpp)
target_include_directories(kelvaro_test_data PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kelvaro_test_data PUBLIC kelvaro_password_key kelvaro_cipher
                                               kelvaro_container ZLIB::ZLIB PkgConfig::LIBDEFLATE)

# Streams written bit by bit, and the restore's inflater held against zlib (for the inflater's
# test and its fuzzer).
add_library(kelvaro_inflate_differential STATIC ${CMAKE_CURRENT_LIST_DIR}/deflate_writer.cpp
                                                ${CMAKE_CURRENT_LIST_DIR}/inflate_differential.cpp)
target_include_directories(kelvaro_inflate_differential PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kelvaro_inflate_differential PUBLIC kelvaro_test_data kelvaro_zstream)
