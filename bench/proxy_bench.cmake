# The load client of bench/proxy_bench.sh. Built with the benchmarks, never registered as a test.
add_executable(latency_client ${CMAKE_CURRENT_LIST_DIR}/latency_client.cpp)
target_link_libraries(latency_client PRIVATE Boost::headers Threads::Threads)
