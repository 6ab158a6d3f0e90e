# The official OpenAI and Anthropic SDKs (node, pinned in package.json) against a Proxy API
# server process and the provider stand-in process.
add_executable(routes_sdk_server ${CMAKE_CURRENT_LIST_DIR}/sdk/sdk_server.cpp)
target_link_libraries(routes_sdk_server PRIVATE tollvane_proxy)

find_program(TOLLVANE_NODE node)
if(TOLLVANE_NODE)
  tollvane_host_program(sdk_server routes_sdk_server)
  tollvane_host_program(stand_in fake_provider)
  foreach(sdk openai anthropic)
    add_test(NAME sdk_${sdk}
      COMMAND ${TOLLVANE_NODE} ${CMAKE_CURRENT_LIST_DIR}/sdk/${sdk}_sdk.mjs)
    set_tests_properties(sdk_${sdk} PROPERTIES
      ENVIRONMENT "TOLLVANE_SDK_SERVER=${sdk_server};TOLLVANE_FAKE_PROVIDER=${stand_in}"
      TIMEOUT 120)
  endforeach()
endif()
