# The loopback provider stand-in: a library for C++ tests and an executable for benchmarks and
# the SDK tests, plus a short self-test.
add_library(tollvane_fake_provider STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_provider.cpp)
target_include_directories(tollvane_fake_provider PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tollvane_fake_provider PUBLIC tollvane_common Boost::headers Threads::Threads)

add_executable(fake_provider ${CMAKE_CURRENT_LIST_DIR}/fake_provider_main.cpp)
target_link_libraries(fake_provider PRIVATE tollvane_fake_provider)

add_executable(fake_provider_test ${CMAKE_CURRENT_LIST_DIR}/fake_provider_test.cpp)
target_link_libraries(fake_provider_test PRIVATE tollvane_fake_provider GTest::gtest_main)
gtest_discover_tests(fake_provider_test DISCOVERY_TIMEOUT 60)
