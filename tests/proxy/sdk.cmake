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
  # The coding tools themselves, from the same pinned packages, on this machine's platform.
  set(tool_bin ${PROJECT_SOURCE_DIR}/node_modules/.bin)
  foreach(tool claude_code codex_cli)
    if(tool STREQUAL "claude_code")
      set(tool_program ${tool_bin}/claude)
      set(tool_variable TOLLVANE_CLAUDE_CODE)
    else()
      set(tool_program ${tool_bin}/codex)
      set(tool_variable TOLLVANE_CODEX)
    endif()
    if(EXISTS ${tool_program})
      add_test(NAME tool_${tool}
        COMMAND ${TOLLVANE_NODE} ${CMAKE_CURRENT_LIST_DIR}/sdk/${tool}.mjs)
      set_tests_properties(tool_${tool} PROPERTIES
        ENVIRONMENT "TOLLVANE_SDK_SERVER=${sdk_server};TOLLVANE_FAKE_PROVIDER=${stand_in};${tool_variable}=${tool_program}"
        TIMEOUT 120)
    else()
      message(STATUS "tool_${tool} test skipped: ${tool_program} is missing (npm ci)")
    endif()
  endforeach()
endif()
