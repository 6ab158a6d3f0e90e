# Route families beside chat completions: management API, Responses, embeddings and model list,
# Anthropic messages and token counting.
add_executable(routes_unit_tests
  ${CMAKE_CURRENT_LIST_DIR}/mgmt_records_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/holds_unit_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes_trackers_test.cpp)
target_link_libraries(routes_unit_tests PRIVATE tollvane_proxy GTest::gtest_main)
gtest_discover_tests(routes_unit_tests DISCOVERY_TIMEOUT 60)

# The routes served by the real server over a temporary store, with the loopback stand-in as
# every provider.
add_library(routes_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/routes_support.cpp)
target_link_libraries(routes_test_support PUBLIC tollvane_proxy tollvane_core_test_http
  tollvane_fake_provider tollvane_test_store PkgConfig::SQLITE3 GTest::gtest)
add_executable(routes_http_tests
  ${CMAKE_CURRENT_LIST_DIR}/routes_responses_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes_messages_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes_embeddings_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes_estimated_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relay_hold_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/holds_http_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mgmt_api_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/allowed_models_test.cpp)
target_link_libraries(routes_http_tests PRIVATE routes_test_support GTest::gtest_main)
# The real token counts that the estimated charges are held against.
target_compile_definitions(routes_http_tests PRIVATE
  TOLLVANE_TOKENIZER_TABLE="${PROJECT_SOURCE_DIR}/tests/core/tokenizer_counts.json")
gtest_discover_tests(routes_http_tests DISCOVERY_TIMEOUT 60)
