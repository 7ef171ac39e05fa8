# SSH channel throughput beside "ssh -L", through the Go service double; prints figures.
add_executable(ssh_throughput ${CMAKE_CURRENT_LIST_DIR}/ssh_throughput.cpp)
target_compile_options(ssh_throughput PRIVATE ${CORVANE_WARNINGS})
target_link_libraries(ssh_throughput PRIVATE ssh)
target_compile_definitions(ssh_throughput PRIVATE
                           CORVANE_SERVICE_PATH="${CMAKE_BINARY_DIR}/tests/service/corvane-service")
if(TARGET corvane_service)
  add_dependencies(ssh_throughput corvane_service)
endif()
