# The proxy on a store whose file system fills up: a tmpfs in a private mount namespace as root,
# a file-size limit otherwise. Its own main() enters the namespace before any thread starts.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  add_executable(proxy_full_disk_tests ${CMAKE_CURRENT_LIST_DIR}/full_disk_test.cpp)
  target_link_libraries(proxy_full_disk_tests PRIVATE tollvane_core_test_http PkgConfig::SQLITE3
    GTest::gtest)
  gtest_discover_tests(proxy_full_disk_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endif()
