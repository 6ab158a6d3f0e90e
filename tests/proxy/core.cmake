# Tests of the proxy's frame, upstream forwarding, metering and chat completions route. They run a
# real proxy on a loopback port against the provider stand-in and a temporary store.
add_library(tollvane_core_test_http STATIC ${CMAKE_CURRENT_LIST_DIR}/core_http.cpp)
target_include_directories(tollvane_core_test_http PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tollvane_core_test_http PUBLIC tollvane_proxy tollvane_fake_provider
  tollvane_test_store PkgConfig::SQLITE3 GTest::gtest)

add_executable(proxy_core_tests
  ${CMAKE_CURRENT_LIST_DIR}/core_frame_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core_metering_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/damaged_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chat_route_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_end_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loops_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_checks_test.cpp)
target_link_libraries(proxy_core_tests PRIVATE tollvane_core_test_http PkgConfig::SQLITE3
  GTest::gtest_main)
gtest_discover_tests(proxy_core_tests DISCOVERY_TIMEOUT 60)
